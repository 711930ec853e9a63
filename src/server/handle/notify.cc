#include "server/handle/notify.h"

#include "libs/httpclient/post.h"
#include "libs/mailer/mailer.h"
#include "server/handle/metrics.h"

namespace halyard::server::handle {

Status QueueMail(const std::vector<std::string>& to, const std::string& subject,
                 const std::string& content) {
  Status s = mailer::SendMail(to, subject, content);
  if (s.ok()) CountMailQueued();
  return s;
}

Status PostCallback(const std::string& url, const std::string& data) {
  Status s = httpclient::PostJSON(url, data);
  CountCallback(s);
  return s;
}

}  // namespace halyard::server::handle
