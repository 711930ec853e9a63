#include "server/web/render.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <vector>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/formatters.h"
#include "libs/unique_fd.h"
#include "server/web/form.h"
#include "server/web/i18n.h"

namespace halyard::server::web {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;
using Names = std::unordered_set<std::string>;

// What identifies one version of a template file.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// File systems stamp modification times with a coarse clock (a few ms on ext4): two writes of the
// same size within one tick leave the same stamp. A file changed that recently is read again at
// every render until its stamp is older than this.
constexpr int64_t kSettledAfterNs = 2'000'000'000;

bool settledAt(const FileStamp& stamp) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  return now_ns - stamp.mtime_ns > kSettledAfterNs;
}

// The same text as the library's own escape, which appends one character at a time.
std::string escapeHtml(const std::string& text) {
  size_t at = text.find_first_of("&<>\"'");
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  out.append(text, 0, at);
  for (; at < text.size(); ++at) {
    const char ch = text[at];
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += ch;
        break;
    }
  }
  return out;
}

// Every name a tag of `text` can look up ("a.b" gives "a" and "b"), partials included. nullopt
// when a tag changes the delimiters: the tags after it cannot be found by looking for "{{".
std::optional<Names> tagNames(std::string_view text) {
  Names names;
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 2)) {
    const size_t end = text.find("}}", at + 2);
    if (end == std::string_view::npos) break;
    std::string_view tag = TrimSpace(text.substr(at + 2, end - at - 2));
    if (tag.empty()) continue;
    if (tag.front() == '=') return std::nullopt;
    if (tag.front() == '!') continue;
    if (std::string_view("{&#^/>").find(tag.front()) != std::string_view::npos) {
      tag = TrimSpace(tag.substr(1));
    }
    while (!tag.empty()) {
      const size_t dot = tag.find('.');
      if (dot != 0) names.emplace(tag.substr(0, dot));
      if (dot == std::string_view::npos) break;
      tag.remove_prefix(dot + 1);
    }
  }
  return names;
}

// The names of the partials that `text` includes ("{{>name}}"), in order.
std::vector<std::string> partialNames(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = text.find("{{>"); at != std::string_view::npos; at = text.find("{{>", at + 3)) {
    size_t start = text.find_first_not_of(' ', at + 3);
    size_t end = text.find("}}", at);
    if (start == std::string_view::npos || end == std::string_view::npos || start > end) continue;
    std::string name(TrimSpace(text.substr(start, end - start)));
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Object members no template of the page names are left out: nothing could look them up, and
// the rows of a long list carry many of them. Null keeps every member.
using Filter = const Names*;

bool keep(Filter filter, const std::string& key) {
  return filter == nullptr || filter->count(key) != 0;
}

// The template data's set and push_back take their argument by const reference and copy it
// deeply, so building a view bottom-up copied each subtree once per level above it (a list of
// 1,000 tasks three times over). Children are moved into place instead: set stores a cheap
// placeholder, which is then move-assigned through the entry's address. The containers are
// heap objects owned by the data, never const, so writing through the accessors is sound.
void setMoved(data& object, const std::string& key, data&& value) {
  object.set(key, data{data::type::bool_false});
  *const_cast<data*>(object.get(key)) = std::move(value);
}

data toData(const nlohmann::json& value, Filter filter) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      data object{data::type::object};
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (keep(filter, it.key())) setMoved(object, it.key(), toData(it.value(), filter));
      }
      return object;
    }
    case nlohmann::json::value_t::array: {
      data list{data::type::list};
      auto& items = const_cast<kainjow::mustache::list&>(list.list_value());
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(toData(item, filter));
      return list;
    }
    case nlohmann::json::value_t::string:
      return data{value.get_ref<const std::string&>()};
    case nlohmann::json::value_t::boolean:
      return data{value.get<bool>() ? data::type::bool_true : data::type::bool_false};
    case nlohmann::json::value_t::number_integer:
      return data{std::to_string(value.get<int64_t>())};
    case nlohmann::json::value_t::number_unsigned:
      return data{std::to_string(value.get<uint64_t>())};
    case nlohmann::json::value_t::number_float: {
      double d = value.get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d))) {
        return data{std::to_string(static_cast<int64_t>(d))};
      }
      return data{fmt::format("{}", d)};
    }
    default:
      return data{data::type::bool_false};
  }
}

void addFunctions(data& view) {
  view.set("date", kainjow::mustache::lambda2{
                       [](const std::string& text, const kainjow::mustache::renderer& render) {
                         std::string rendered = render(text, false);
                         return FormatUnixDate(ParseDecimal(TrimSpace(rendered)).value_or(0));
                       }});
  view.set("formatMs", kainjow::mustache::lambda2{[](const std::string& text,
                                                     const kainjow::mustache::renderer& render) {
             std::string rendered = render(text, false);
             std::string_view rest = TrimSpace(rendered);
             // The format is the first word; the two integers are the last two.
             size_t first_blank = rest.find(' ');
             if (first_blank == std::string_view::npos) return std::string();
             std::string_view format = rest.substr(0, first_blank);
             std::string_view numbers = TrimSpace(rest.substr(first_blank));
             size_t blank = numbers.find(' ');
             if (blank == std::string_view::npos) return std::string();
             int64_t a = ParseDecimal(TrimSpace(numbers.substr(0, blank))).value_or(0);
             int64_t b = ParseDecimal(TrimSpace(numbers.substr(blank))).value_or(0);
             return FormatQuotient(format, a, b);
           }});
}

bool isFunction(std::string_view name) {
  return name == "date" || name == "formatMs" || name == "tf";
}

// The catalog's entries: "t" (the texts, escaped like any value), "tf" (a text whose {{name}}s
// are filled from the page's data where it stands: {{#tf}}key{{/tf}}) and "scriptTexts".
void addTexts(data& view, const Catalog& catalog, Filter filter) {
  if (keep(filter, "t")) {
    data texts{data::type::object};
    for (const auto& [key, text] : catalog.All()) {
      if (keep(filter, key)) texts.set(key, data{text});
    }
    setMoved(view, "t", std::move(texts));
  }
  view.set("tf", kainjow::mustache::lambda2{
                     [&catalog](const std::string& key, const kainjow::mustache::renderer& render) {
                       return render(catalog.Text(std::string(TrimSpace(key))), false);
                     }});
  if (keep(filter, "scriptTexts")) view.set("scriptTexts", data{catalog.ScriptJson()});
}

// The functions and texts first, then the page's entries, which win a clash of names (the log
// pages' "date" text).
data viewData(const nlohmann::json& json, const Catalog* catalog, Filter filter) {
  data view{data::type::object};
  addFunctions(view);
  if (catalog != nullptr) addTexts(view, *catalog, filter);
  if (json.is_object()) {
    for (auto it = json.begin(); it != json.end(); ++it) {
      if (keep(filter, it.key())) setMoved(view, it.key(), toData(it.value(), filter));
    }
  }
  return view;
}

}  // namespace

// One version of a template file. Immutable once cached and shared by concurrent renders.
struct Renderer::Template {
  std::string name;
  FileStamp stamp;
  bool settled;  // the stamp alone tells whether the file changed since (see kSettledAfterNs)
  std::string text;
  // Each render works on a copy: rendering writes the template's error state.
  mustache parsed;
  std::vector<std::string> partials;
  std::optional<Names> names;
  // The size of its last output, reserved up front by the next render: a page of a few MB
  // would otherwise be copied at every doubling of its buffer.
  mutable std::atomic<size_t> size_hint{0};

  Template(std::string name_arg, FileStamp stamp_arg, std::string text_arg)
      : name(std::move(name_arg)),
        stamp(stamp_arg),
        settled(settledAt(stamp_arg)),
        text(std::move(text_arg)),
        parsed(text),
        partials(partialNames(text)),
        names(tagNames(text)) {}
};

// The templates of one render: the page, the layout (none for a bare render) and the partials
// they name, each partial once.
struct Renderer::Page {
  TemplatePtr body;
  TemplatePtr layout;
  std::vector<std::pair<std::string, TemplatePtr>> partials;

  bool hasPartial(const std::string& name) const {
    for (const auto& [have, t] : partials) {
      if (have == name) return true;
    }
    return false;
  }
};

Renderer::Renderer(std::string dir, std::string layout)
    : dir_(std::move(dir)), layout_(std::move(layout)) {}

Renderer::~Renderer() = default;

Result<Renderer::TemplatePtr> Renderer::load(std::string_view name) const {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return Status::Error(fmt::format("template name {} leaves the template directory", name));
  }
  std::string path = dir_ + "/" + std::string(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoStatus("open " + path, errno);
  {
    MutexLock lock(mu_);
    auto it = cache_.find(path);
    if (it != cache_.end() && it->second->settled && it->second->stamp == stampOf(st)) {
      return it->second;
    }
  }
  // Read and parsed outside the lock; two renders meeting a new version may both parse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoStatus("open " + path, errno);
  if (::fstat(fd.get(), &st) != 0) return ErrnoStatus("stat " + path, errno);
  Result<std::string> text = ReadAll(fd.get(), path);
  if (!text.ok()) return text.status();
  auto parsed = std::make_shared<const Template>(std::string(name), stampOf(st), std::move(*text));
  MutexLock lock(mu_);
  cache_[path] = parsed;
  return TemplatePtr(parsed);
}

Status Renderer::collect(const TemplatePtr& t, const nlohmann::json& json,
                         std::vector<std::string>& chain, Page& page) const {
  for (const std::string& name : t->partials) {
    // An entry of the page's data or a function of the same name wins over the file.
    if (isFunction(name) || json.contains(name)) continue;
    // The library would include such a partial in itself until the stack runs out.
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
      return Status::Error(fmt::format("partial {} includes itself", name));
    }
    if (page.hasPartial(name)) continue;
    if (chain.size() > 4) return Status::Error(fmt::format("partial {} nests too deep", name));
    Result<TemplatePtr> partial = load("partials/" + name + ".html");
    if (!partial.ok()) return partial.status();
    page.partials.emplace_back(name, *partial);
    chain.push_back(name);
    Status s = collect(*partial, json, chain, page);
    chain.pop_back();
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Result<Renderer::Page> Renderer::loadPage(std::string_view name, const nlohmann::json& json,
                                          bool with_layout) const {
  Page page;
  Result<TemplatePtr> body = load(name);
  if (!body.ok()) return body.status();
  page.body = std::move(*body);
  if (with_layout) {
    Result<TemplatePtr> layout = load(layout_);
    if (!layout.ok()) return layout.status();
    page.layout = std::move(*layout);
  }
  std::vector<std::string> chain;
  if (Status s = collect(page.body, json, chain, page); !s.ok()) return s;
  if (page.layout != nullptr) {
    if (Status s = collect(page.layout, json, chain, page); !s.ok()) return s;
  }
  return page;
}

namespace {

// A string entry that takes over `text` (the constructor from a string copies it).
data movedString(std::string&& text) {
  data out{data::type::string};
  const_cast<std::string&>(out.string_value()) = std::move(text);
  return out;
}

}  // namespace

Result<std::string> Renderer::renderText(const Template& t, std::string_view name,
                                         const data& view) {
  if (!t.parsed.is_valid()) {
    return Status::Error(fmt::format("template {}: {}", name, t.parsed.error_message()));
  }
  mustache tpl = t.parsed;
  tpl.set_custom_escape(escapeHtml);
  std::string out;
  out.reserve(t.size_hint.load(std::memory_order_relaxed));
  tpl.render(view, [&out](const std::string& piece) { out += piece; });
  if (!tpl.is_valid()) {
    return Status::Error(fmt::format("template {}: {}", name, tpl.error_message()));
  }
  t.size_hint.store(out.size() + out.size() / 8, std::memory_order_relaxed);
  return out;
}

Result<std::string> Renderer::render(const Page& page, const nlohmann::json& json,
                                     const Catalog* catalog) const {
  // The names every template of the page can look up; unknown when one of them changes its
  // delimiters.
  Names names;
  bool all_names = false;
  auto add = [&](const Template& t) {
    if (!t.names) {
      all_names = true;
    } else if (!all_names) {
      names.insert(t.names->begin(), t.names->end());
    }
  };
  add(*page.body);
  if (page.layout != nullptr) add(*page.layout);
  for (const auto& [name, t] : page.partials) add(*t);
  if (catalog != nullptr && names.count("tf") != 0) {
    names.insert(catalog->FilledNames().begin(), catalog->FilledNames().end());
  }

  data view = viewData(json, catalog, all_names ? nullptr : &names);
  for (const auto& [name, t] : page.partials) {
    view.set(name, kainjow::mustache::partial{[t = t] { return t->text; }});
  }
  Result<std::string> body = renderText(*page.body, page.body->name, view);
  if (!body.ok() || page.layout == nullptr) return body;
  setMoved(view, "content", movedString(std::move(*body)));
  return renderText(*page.layout, layout_, view);
}

Result<std::shared_ptr<const void>> Renderer::Version(std::string_view name) const {
  Result<TemplatePtr> t = load(name);
  if (!t.ok()) return t.status();
  return std::shared_ptr<const void>(*t);
}

Result<std::string> Renderer::RenderBare(std::string_view name, const nlohmann::json& json,
                                         const Catalog* catalog) const {
  Result<Page> page = loadPage(name, json, false);
  if (!page.ok()) return page.status();
  return render(*page, json, catalog);
}

Result<std::string> Renderer::Render(std::string_view name, const nlohmann::json& json,
                                     const Catalog* catalog) const {
  Result<Page> page = loadPage(name, json, true);
  if (!page.ok()) return page.status();
  return render(*page, json, catalog);
}

std::string FormatUnixDate(int64_t seconds) { return Date(seconds); }

std::string FormatQuotient(std::string_view format, int64_t a, int64_t b) {
  return Int2floatstr(format, a, b);
}

}  // namespace halyard::server::web
