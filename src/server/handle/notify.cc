#include "server/handle/notify.h"

#include "libs/httpclient/post.h"
#include "libs/mailer/mailer.h"

namespace halyard::server::handle {

Status QueueMail(const std::vector<std::string>& to, const std::string& subject,
                 const std::string& content) {
  return mailer::SendMail(to, subject, content);
}

Status PostCallback(const std::string& url, const std::string& data) {
  return httpclient::PostJSON(url, data);
}

}  // namespace halyard::server::handle
