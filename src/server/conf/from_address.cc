/*
 * Takes the bare address out of the "from" setting through the mail library's parser, passing
 * along its errors.
 */
#include "server/conf/from_address.h"

#include "libs/mailer/address.h"

namespace halyard::server::conf {

Result<std::string> BareAddress(std::string_view from) {
  Result<mailer::Address> parsed = mailer::ParseAddress(from);
  if (!parsed.ok()) return parsed.status();
  return parsed->address;
}

}  // namespace halyard::server::conf
