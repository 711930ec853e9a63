#include "server/conf/from_address.h"

namespace halyard::server::conf {

Result<std::string> BareAddress(std::string_view from) {
  std::string_view address = from;
  if (size_t open = from.rfind('<'); open != std::string_view::npos) {
    size_t close = from.find('>', open);
    if (close == std::string_view::npos) return Status::Error("mail: unclosed angle-addr");
    address = from.substr(open + 1, close - open - 1);
  }
  size_t at = address.find('@');
  if (address.empty()) return Status::Error("mail: no address");
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return Status::Error("mail: missing @ in addr-spec");
  }
  return std::string(address);
}

}  // namespace halyard::server::conf
