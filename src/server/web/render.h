// The page renderer: templates are read from disk and parsed at every render, so edits show at
// once; a page is rendered first and then put into the layout as {{{content}}}. A template may
// include a shared piece with {{>name}}, read from partials/<name>.html.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "libs/status.h"

namespace kainjow::mustache {
template <typename string_type>
class basic_data;
using data = basic_data<std::string>;
}  // namespace kainjow::mustache

namespace halyard::server::web {

class Renderer {
 public:
  // Templates below `dir` (e.g. "template"), the layout at `layout` below it.
  explicit Renderer(std::string dir, std::string layout = "layouts/layout.html");

  // Renders template `name` (e.g. "crontab/list.html") with `data`, then the layout with the same
  // data plus "content". The functions "date" and "formatMs" are available as sections. Errors:
  // an unreadable template ("open template/x.html: ..."), a name leaving the directory, or a
  // parse error. Thread-safe: every render parses its own copies.
  Result<std::string> Render(std::string_view name, const nlohmann::json& data) const;

  // Renders one template without the layout.
  Result<std::string> RenderBare(std::string_view name, const nlohmann::json& data) const;

 private:
  Result<std::string> readTemplate(std::string_view name) const;
  // Makes every partial that `text` names ("{{>name}}") available in `view`.
  Status addPartials(kainjow::mustache::data& view, std::string_view text, int depth) const;

  const std::string dir_;
  const std::string layout_;
};

// The template function "date": "0" for 0, else the local time "2018-09-06 06:47:05".
std::string FormatUnixDate(int64_t seconds);
// The template function "formatMs": `format` (one printf conversion for a double, such as
// "%.3f") applied to a / b. A format that is not exactly one such conversion prints the
// quotient with "%v"-like default formatting.
std::string FormatQuotient(std::string_view format, int64_t a, int64_t b);

}  // namespace halyard::server::web
