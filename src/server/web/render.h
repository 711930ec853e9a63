// The page renderer: a page is rendered first and then put into the layout as {{{content}}}. A
// template may include a shared piece with {{>name}}, read from partials/<name>.html. Templates
// are read from disk and parsed once per version of their file: every render compares each
// file's modification time, size and inode with the parsed copy, so edits show at once.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/status.h"
#include "libs/thread_annotations.h"

namespace kainjow::mustache {
template <typename string_type>
class basic_data;
using data = basic_data<std::string>;
}  // namespace kainjow::mustache

namespace halyard::server::web {

class Catalog;

class Renderer {
 public:
  // Templates below `dir` (e.g. "template"), the layout at `layout` below it.
  explicit Renderer(std::string dir, std::string layout = "layouts/layout.html");
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Renders template `name` (e.g. "crontab/list.html") with `data`, then the layout with the same
  // data plus "content". The functions "date" and "formatMs" are available as sections. With
  // `catalog`, its texts are {{t.key}}, a text filled from the data {{#tf}}key{{/tf}}, and the
  // script's texts as JSON {{{scriptTexts}}}. Errors: an unreadable template ("open
  // template/x.html: ..."), a name leaving the directory, or a parse error. Thread-safe: renders
  // share the parsed templates, never the view data.
  Result<std::string> Render(std::string_view name, const nlohmann::json& data,
                             const Catalog* catalog = nullptr) const;

  // Renders one template without the layout.
  Result<std::string> RenderBare(std::string_view name, const nlohmann::json& data,
                                 const Catalog* catalog = nullptr) const;

  // The current version of template `name` (not of its partials): the same object for as long
  // as the file is unchanged, another one once it changed. Keeping it keeps it distinct from
  // every later version. Errors as for Render.
  Result<std::shared_ptr<const void>> Version(std::string_view name) const;

 private:
  struct Template;
  struct Page;
  using TemplatePtr = std::shared_ptr<const Template>;

  // The parsed template `name`: the cached one while its file is unchanged, else read and
  // parsed anew (a parse error is kept in the result and reported when it is rendered).
  Result<TemplatePtr> load(std::string_view name) const EXCLUDES(mu_);
  // Adds every partial that `t` names, depth first, to `page`, except those `json` has an entry
  // for. `chain` holds the partials that include `t`. Errors: a partial that includes itself, one
  // nested more than five deep, or an unreadable one.
  Status collect(const TemplatePtr& t, const nlohmann::json& json, std::vector<std::string>& chain,
                 Page& page) const;
  Result<Page> loadPage(std::string_view name, const nlohmann::json& json, bool with_layout) const;
  Result<std::string> render(const Page& page, const nlohmann::json& json,
                             const Catalog* catalog) const;
  static Result<std::string> renderText(const Template& t, std::string_view name,
                                        const kainjow::mustache::data& view);

  const std::string dir_;
  const std::string layout_;
  mutable Mutex mu_;
  // Full path -> the parsed file as last read.
  mutable std::unordered_map<std::string, TemplatePtr> cache_ GUARDED_BY(mu_);
};

// The template function "date": "0" for 0, else the local time "2018-09-06 06:47:05".
std::string FormatUnixDate(int64_t seconds);
// The template function "formatMs": `format` (one printf conversion for a double, such as
// "%.3f") applied to a / b. A format that is not exactly one such conversion prints the
// quotient with "%v"-like default formatting.
std::string FormatQuotient(std::string_view format, int64_t a, int64_t b);

}  // namespace halyard::server::web
