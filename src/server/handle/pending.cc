// Pages whose handlers are not written yet answer with the error page.
#include "server/handle/pages.h"

namespace halyard::server::handle {
namespace {
// Every handler in this file except Index and Readme ends here. Whatever the request asked, it
// gets the error page with the text "not available yet" and status 501.
void pending(web::Context& c) { c.RenderError("not available yet", 501); }
}  // namespace

// Renders its template directly, reads no parameters and never reaches pending.
void Index(web::Context& c) { c.Render("index.html"); }
void ListTask(web::Context& c) { pending(c); }
void RecentLog(web::Context& c) { pending(c); }
void EditTask(web::Context& c) { pending(c); }
void StopTask(web::Context& c) { pending(c); }
void StartTask(web::Context& c) { pending(c); }
void QuickStart(web::Context& c) { pending(c); }
void DeleteClient(web::Context& c) { pending(c); }
void StopAllTask(web::Context& c) { pending(c); }
void ListDaemonTask(web::Context& c) { pending(c); }
void ActionDaemonTask(web::Context& c) { pending(c); }
void EditDaemonTask(web::Context& c) { pending(c); }
void RecentDaemonLog(web::Context& c) { pending(c); }
// Like Index, renders a fixed template without looking at the request.
void Readme(web::Context& c) { c.Render("readme.html"); }
void ReloadConfig(web::Context& c) { pending(c); }
void ViewConfig(web::Context& c) { pending(c); }
void RuntimeInfo(web::Context& c) { pending(c); }
void Stat(web::Context& c) { pending(c); }
void IndexDebug(web::Context& c) { pending(c); }
void PprofHandler(web::Context& c) { pending(c); }
void FreeMem(web::Context& c) { pending(c); }

}  // namespace halyard::server::handle
