#include "libs/rpc/client.h"

#include <optional>
#include <system_error>
#include <utility>

#include "libs/log.h"
#include "libs/proto/wire.h"
#include "libs/sync/clock.h"
#include "libs/sync/select.h"
#include "libs/sync/timer.h"

namespace halyard::rpc {

Client::Client(std::string addr, Options options)
    : addr_(std::move(addr)), options_(std::move(options)) {}

Client::~Client() {
  Shutdown();
  if (worker_.joinable()) worker_.join();
}

void Client::DialFirst() {
  Result<std::shared_ptr<Conn>> dialed = Conn::Dial(addr_, options_);
  if (!dialed.ok()) return;
  MutexLock lock(mu_);
  conn_ = std::move(*dialed);
}

void Client::Start(std::string ping_method) {
  try {
    worker_ = std::thread([this, method = std::move(ping_method)] { keepAlive(method); });
  } catch (const std::system_error& e) {
    // The connection still serves calls; it is just not watched.
    LOGF("rpc: no keep-alive for {}: {}", addr_, e.what());
    finished_.store(true, std::memory_order_release);
  }
}

std::shared_ptr<Conn> Client::conn() const {
  MutexLock lock(mu_);
  return conn_;
}

Status Client::Call(std::string_view method, std::string arg, std::string* reply) {
  if (method != kPingService && method != kRegisterService) LOGLN("rpc call", addr_, method);
  const std::shared_ptr<Conn> conn = this->conn();
  if (conn == nullptr) return Status::Error(std::string(kErrRpc));
  return conn->Call(method, std::move(arg), reply, options_.callTimeout);
}

void Client::Quit() {
  // A full queue already holds quit requests enough.
  (void)quit_.TrySend(QuitRequest{});
}

void Client::Shutdown() {
  stopping_.store(true, std::memory_order_release);
  Quit();
  if (const std::shared_ptr<Conn> conn = this->conn()) conn->Close();
}

void Client::keepAlive(const std::string& ping_method) {
  const std::string empty_args = proto::Pack(proto::EmptyArgs{});
  for (;;) {
    if (quit_.TryRecv()) break;
    std::shared_ptr<Conn> conn;
    bool healthy = false;
    {
      MutexLock lock(mu_);
      conn = conn_;
      healthy = conn != nullptr && err_.ok();
    }
    if (healthy) {
      std::string reply;
      const Status s = Call(ping_method, empty_args, &reply);
      if (!s.ok() && !stopping_.load(std::memory_order_acquire)) {
        {
          MutexLock lock(mu_);
          err_ = s;
        }
        conn->Close();
        LOGF("client.Call({}, args, reply) error ({}) \n", ping_method, s.message());
      }
    } else if (!stopping_.load(std::memory_order_acquire)) {
      Result<std::shared_ptr<Conn>> dialed = Conn::Dial(addr_, options_);
      if (dialed.ok()) {
        std::shared_ptr<Conn> old;
        {
          MutexLock lock(mu_);
          old = std::exchange(conn_, std::move(*dialed));
          err_ = Status::OK();
        }
        LOGLN("client reconnet ", addr_);
        if (old != nullptr) old->Close();
      }
    }
    // The sleep ends early for a quit request, so that Del and shutdown need not wait it out.
    sync::Timer period(sync::RealClock(), options_.keepAlivePeriod);
    std::optional<QuitRequest> quit;
    if (sync::Select({sync::RecvCase(quit_, &quit), sync::TimerCase(period)}) == 0) break;
  }
  LOGLN("rpc quited", addr_);
  if (const std::shared_ptr<Conn> conn = this->conn()) conn->Close();
  finished_.store(true, std::memory_order_release);
}

}  // namespace halyard::rpc
