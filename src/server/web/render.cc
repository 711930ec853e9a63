#include "server/web/render.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/printf.h>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/formatters.h"
#include "libs/unique_fd.h"
#include "server/web/form.h"

namespace halyard::server::web {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;

// The template data's set and push_back take their argument by const reference and copy it
// deeply, so building a view bottom-up copied each subtree once per level above it (a list of
// 1,000 tasks three times over). Children are moved into place instead: set stores a cheap
// placeholder, which is then move-assigned through the entry's address. The containers are
// heap objects owned by the data, never const, so writing through the accessors is sound.
void setMoved(data& object, const std::string& key, data&& value) {
  object.set(key, data{data::type::bool_false});
  *const_cast<data*>(object.get(key)) = std::move(value);
}

data toData(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      data object{data::type::object};
      for (const auto& [key, item] : value.items()) setMoved(object, key, toData(item));
      return object;
    }
    case nlohmann::json::value_t::array: {
      data list{data::type::list};
      auto& items = const_cast<kainjow::mustache::list&>(list.list_value());
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(toData(item));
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

// The functions first, then the page's entries, which win a clash of names (the log pages'
// "date" text).
data viewData(const nlohmann::json& json) {
  data view{data::type::object};
  addFunctions(view);
  if (json.is_object()) {
    for (const auto& [key, item] : json.items()) setMoved(view, key, toData(item));
  }
  return view;
}

Result<std::string> renderText(const std::string& text, std::string_view name, data& view) {
  mustache tpl{text};
  if (!tpl.is_valid()) {
    return Status::Error(fmt::format("template {}: {}", name, tpl.error_message()));
  }
  std::string out = tpl.render(view);
  if (!tpl.is_valid()) {
    return Status::Error(fmt::format("template {}: {}", name, tpl.error_message()));
  }
  return out;
}

}  // namespace

Renderer::Renderer(std::string dir, std::string layout)
    : dir_(std::move(dir)), layout_(std::move(layout)) {}

Result<std::string> Renderer::readTemplate(std::string_view name) const {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return Status::Error(fmt::format("template name {} leaves the template directory", name));
  }
  std::string path = dir_ + "/" + std::string(name);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return ErrnoStatus("open " + path, errno);
  return ReadAll(fd.get(), path);
}

Status Renderer::addPartials(kainjow::mustache::data& view, std::string_view text,
                             int depth) const {
  // Every "{{>name}}" is read from partials/<name>.html, at this render like the rest.
  for (size_t at = text.find("{{>"); at != std::string_view::npos; at = text.find("{{>", at + 3)) {
    size_t start = text.find_first_not_of(' ', at + 3);
    size_t end = text.find("}}", at);
    if (start == std::string_view::npos || end == std::string_view::npos || start > end) continue;
    std::string name(TrimSpace(text.substr(start, end - start)));
    if (name.empty() || view.get(name) != nullptr) continue;
    if (depth > 4) return Status::Error(fmt::format("partial {} nests too deep", name));
    Result<std::string> partial_text = readTemplate("partials/" + name + ".html");
    if (!partial_text.ok()) return partial_text.status();
    std::string body = std::move(*partial_text);
    view.set(name, kainjow::mustache::partial{[body] { return body; }});
    if (Status s = addPartials(view, body, depth + 1); !s.ok()) return s;
  }
  return Status::OK();
}

Result<std::string> Renderer::RenderBare(std::string_view name, const nlohmann::json& json) const {
  Result<std::string> text = readTemplate(name);
  if (!text.ok()) return text.status();
  data view = viewData(json);
  if (Status s = addPartials(view, *text, 0); !s.ok()) return s;
  return renderText(*text, name, view);
}

Result<std::string> Renderer::Render(std::string_view name, const nlohmann::json& json) const {
  Result<std::string> page_text = readTemplate(name);
  if (!page_text.ok()) return page_text.status();
  Result<std::string> layout_text = readTemplate(layout_);
  if (!layout_text.ok()) return layout_text.status();
  data view = viewData(json);
  if (Status s = addPartials(view, *page_text, 0); !s.ok()) return s;
  if (Status s = addPartials(view, *layout_text, 0); !s.ok()) return s;
  Result<std::string> page = renderText(*page_text, name, view);
  if (!page.ok()) return page.status();
  setMoved(view, "content", data{std::move(*page)});
  return renderText(*layout_text, layout_, view);
}

std::string FormatUnixDate(int64_t seconds) { return Date(seconds); }

std::string FormatQuotient(std::string_view format, int64_t a, int64_t b) {
  return Int2floatstr(format, a, b);
}

}  // namespace halyard::server::web
