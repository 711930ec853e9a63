/*
 * Keeps console login sessions as rows of console_sessions. OpenSession inserts a row named by a
 * random hex ID, and CheckSession reads it back and compares user, client address, credential and
 * expiry. EndSession deletes the row, and PruneSessions clears rows from other credentials or past
 * their expiry. Rows travel as vectors of SqlValue whose positions follow the Column enum, so the
 * enum and the table's column list must keep the same order. InitSessions must have created the
 * table before the other calls can find it.
 */
#include "server/handle/sessions.h"

#include <openssl/rand.h>

#include <vector>

#include "libs/secret.h"
#include "model/table.h"

namespace halyard::server::handle {
namespace {

using model::ColumnType;
using model::SqlValue;

// Column positions of the table below.
enum Column : size_t {
  // Indexes into a row as model::rows returns it, and each must equal its column's position in
  // sessionTable(); for example kUser is 5, the sixth column.
  kId,
  kCreatedAt,
  kUpdatedAt,
  kDeletedAt,
  kSid,
  kUser,
  kClientIp,
  kCredential,
  kExpiresAt
};

const model::TableInfo& sessionTable() {
  // Built once on first use; a function-local static is initialised thread-safely.
  static const model::TableInfo table{"console_sessions",
                                      {
                                          {"id", ColumnType::kPrimaryKey},
                                          {"created_at", ColumnType::kTime},
                                          {"updated_at", ColumnType::kTime},
                                          {"deleted_at", ColumnType::kTime},
                                          {"sid", ColumnType::kUniqueText},
                                          {"user", ColumnType::kText},
                                          {"client_ip", ColumnType::kText},
                                          {"credential", ColumnType::kText},
                                          {"expires_at", ColumnType::kBigint},  // Unix seconds
                                      }};
  return table;
}

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; i++) {
    // Each byte gives two digits, high nibble first: 0xA3 becomes "a3", so 16 bytes give 32
    // characters.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Null when the column holds anything but text, such as a NULL read back; CheckSession treats a
// null as a mismatch.
const std::string* textOf(const SqlValue& value) {
  return std::get_if<std::string>(&value.variant());
}

}  // namespace

Status InitSessions() { return model::rows::CreateAndMigrate(sessionTable()); }

std::string CredentialDigest(const conf::App& app, const conf::Jwt& jwt) {
  // The user name's length comes first, so that no other pair of name and password gives the
  // same text.
  const std::string text =
      "console credential\n" + std::to_string(app.User.size()) + ":" + app.User + app.Passwd;
  return HmacSha256Hex(jwt.JWTSigningKey, text);
}

Result<std::string> OpenSession(std::string_view user, std::string_view client_ip,
                                std::string_view credential, int64_t expires) {
  unsigned char bytes[16];
  // RAND_bytes returns 1 only on success; on any other result no row is inserted and no ID is
  // returned.
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return Status::Error("no random bytes for a session");
  std::string sid = hex(bytes, sizeof(bytes));
  const model::Time now = model::Now();
  // Values follow the Column order. The id goes in as 0 and deleted_at as an empty SqlValue, and
  // the id that Insert returns is not used.
  std::vector<SqlValue> row = {int64_t{0}, now,       now,        SqlValue(), sid,
                               user,       client_ip, credential, expires};
  if (Result<int64_t> id = model::rows::Insert(sessionTable(), row); !id.ok()) return id.status();
  return sid;
}

Status CheckSession(std::string_view sid, std::string_view user, std::string_view client_ip,
                    std::string_view credential, int64_t now) {
  auto found = model::rows::Select(sessionTable(),
                                   model::Query{.where = "\"sid\" = ?", .args = {sid}, .limit = 1});
  if (!found.ok()) return found.status();
  if (found->empty()) return Status::Error("no such session: it was ended or never opened");
  const std::vector<SqlValue>& row = found->front();
  const std::string* row_user = textOf(row[kUser]);
  const std::string* row_ip = textOf(row[kClientIp]);
  const std::string* row_credential = textOf(row[kCredential]);
  const int64_t* expires = std::get_if<int64_t>(&row[kExpiresAt].variant());
  // The credential is compared first, through EqualSecret, and the user and address with plain
  // equality, so a wrong credential is reported before any other mismatch.
  if (row_credential == nullptr || !EqualSecret(*row_credential, credential)) {
    return Status::Error("session was opened under other credentials");
  }
  if (row_user == nullptr || *row_user != user) return Status::Error("session is another user's");
  if (row_ip == nullptr || *row_ip != client_ip) {
    return Status::Error("session was opened from another address");
  }
  // Expiry is exclusive: a session whose expires_at equals now is already expired.
  if (expires == nullptr || *expires <= now) return Status::Error("session expired");
  return Status::OK();
}

Status EndSession(std::string_view sid) {
  return model::rows::Delete(sessionTable(), "\"sid\" = ?", {sid}).status();
}

Result<int64_t> PruneSessions(std::string_view credential, int64_t now) {
  // In SQL, IS NOT also matches rows whose credential is NULL, which <> would skip.
  Result<int64_t> other =
      model::rows::Delete(sessionTable(), "\"credential\" IS NOT ?", {credential});
  if (!other.ok()) return other.status();
  // Expired rows go second, and their count is dropped, so the result counts only the rows removed
  // for other credentials.
  if (Result<int64_t> expired = model::rows::Delete(sessionTable(), "\"expires_at\" <= ?", {now});
      !expired.ok()) {
    return expired.status();
  }
  return *other;
}

}  // namespace halyard::server::handle
