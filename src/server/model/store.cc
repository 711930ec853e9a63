/*
 * Implements the store declared beside it by turning every public call into a request for one
 * owner loop thread. Query hands the request over and blocks on a zero-capacity channel until
 * requestHandle replies. requestHandle runs the optional handler first, then does file work only
 * for "sync" or "load", and answers with the data file path only for the key "dataFile". The same
 * loop writes the swap file once per period. InitStore publishes the global pointer, keeps
 * ownership in a static that is never freed, and loads once.
 */
#include "server/model/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "libs/errno_status.h"
#include "libs/fd_io.h"
#include "libs/log.h"
#include "libs/try_open.h"

namespace halyard::server::model {
namespace {

using nlohmann::json;

constexpr char kSwapName[] = ".swap";
// The store has no member that is written, so its JSON form is an empty object.
constexpr char kEncoded[] = "{}";

// `name` in the directory of `path`, cleaned lexically ("data.json" gives ".swap").
std::string besideFile(const std::string& path, const char* name) {
  // For "/tmp/x/data.json" the parent is "/tmp/x" and the result is "/tmp/x/.swap"; a bare file
  // name has an empty parent, so only the name is returned.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return name;
  return (dir / name).lexically_normal().string();
}

// The owner of innerStore. Never destroyed: the store serves until the process ends, so no exit
// handler waits for its thread.
std::unique_ptr<Store>& ownedInnerStore() {
  // Allocated and never deleted, so no static destructor runs at exit.
  static auto* owned = new std::unique_ptr<Store>();
  return *owned;
}

}  // namespace

Store* innerStore = nullptr;

// swapFile_ is declared before dataFile_, so besideFile reads `path` before it is moved into
// dataFile_; reversing the declarations would hand besideFile a moved-from string.
Store::Store(std::string path, Options options)
    : swapFile_(besideFile(path, kSwapName)),
      dataFile_(std::move(path)),
      owner_(
          *options.clock, options.swap_period, [this](request& req) { requestHandle(req); },
          [this] { sync(swapFile_).IgnoreError(); }) {}

Store::~Store() { Stop(); }

std::unique_ptr<Store> NewStore(std::string path, Options options) {
  return std::make_unique<Store>(std::move(path), options);
}

Store* InitStore(std::string path, Options options) {
  std::unique_ptr<Store> created = NewStore(std::move(path), options);
  // The pointer is taken before ownership moves. Assigning to the static destroys any earlier
  // store, whose destructor stops its loop.
  innerStore = created.get();
  ownedInnerStore() = std::move(created);
  // Runs after publishing, so innerStore is already set while the first load is in progress.
  innerStore->Load();
  return innerStore;
}

void Store::Stop() { owner_.Stop(); }

void Store::requestHandle(request& req) {
  // Runs before any state work, so a handler on a "sync" request acts before the write.
  if (req.handler) req.handler(this);
  if (req.state == "sync") sync(dataFile_).IgnoreError();
  if (req.state == "load") {
    if (Status s = load(dataFile_); !s.ok()) {
      LOGF("failed recover {}", s.message());
      // The swap copy is read only when the data file fails, and each failure is logged
      // separately.
      if (Status swap = load(swapFile_); !swap.ok()) LOGF("failed recover {}", swap.message());
    }
  }
  result answer;
  if (req.key == "dataFile") answer.value = dataFile_;
  req.response->Send(std::move(answer));
}

Status Store::sync(const std::string& fpath) const {
  Result<UniqueFd> fd = TryOpen(fpath, O_RDWR | O_CREAT | O_TRUNC);
  if (!fd.ok()) return fd.status();
  Status written = WriteAll(fd->get(), kEncoded, fpath);
  // release() hands the descriptor to close so UniqueFd will not close it a second time.
  Status closed = ::close(fd->release()) == 0 ? Status::OK() : ErrnoStatus("close " + fpath, errno);
  // A write error takes precedence; a close error is reported only when the write succeeded.
  return written.ok() ? closed : written;
}

Status Store::load(const std::string& fpath) {
  // O_CREAT turns a missing file into an empty one, which then fails the empty check below.
  Result<UniqueFd> fd = TryOpen(fpath, O_RDWR | O_CREAT);
  if (!fd.ok()) return fd.status();
  Result<std::string> content = ReadAll(fd->get(), fpath);
  if (!content.ok()) return content.status();
  if (content->empty()) return Status::Error("nothing to read from " + fpath);
  json doc;
  try {
    doc = json::parse(*content);
  } catch (const json::exception& e) {
    return Status::Error(e.what());
  }
  // The text "null" parses to null and is accepted, like any object.
  if (!doc.is_object() && !doc.is_null()) {
    return Status::Error("json: cannot unmarshal " + std::string(doc.type_name()) +
                         " into the store");
  }
  return Status::OK();
}

result Store::Query(std::string key, std::string state, std::function<void(Store*)> fn,
                    std::string body) {
  // Capacity 0: Recv waits until the owner thread sends the answer.
  auto response = std::make_shared<sync::Chan<result>>(0);
  request req{std::move(key), std::move(state), std::move(fn), std::move(body), response};
  // Send fails once the loop has stopped, and the caller then receives an empty result instead of
  // blocking.
  if (!owner_.Send(std::move(req))) return result{};
  std::optional<result> answer = response->Recv();
  return answer ? std::move(*answer) : result{};
}

std::any Store::Get(std::string key) { return Query(std::move(key), "select", nullptr, "").value; }

std::any Store::Search(std::string key, std::string args) {
  return Query(std::move(key), "Search", nullptr, std::move(args)).value;
}

Store* Store::Wrap(std::function<void(Store*)> fn) {
  Query("", "update", std::move(fn), "");
  return this;
}

void Store::Sync() { Query("", "sync", nullptr, ""); }

void Store::Load() { Query("", "load", nullptr, ""); }

}  // namespace halyard::server::model
