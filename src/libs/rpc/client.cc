/*
 * Implements the client for one address, plus the inbox the pool's keep-alive thread sleeps on.
 * Call routes the first dial through dialFirst on one caller's thread, and other callers wait on
 * first_dial_cv_. After that first dial, the keep-alive thread drives the connection through
 * KeepAlive and PingDone, and Redial runs on a dial worker. Ping outcomes come back from Conn's
 * reader thread through KeepAliveInbox::PostPing, which holds the Client only weakly. State
 * changes happen under mu_, while dialing, logging and Conn::Close run after it is released.
 */
#include "libs/rpc/client.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "libs/log.h"
#include "libs/msgpack/write.h"

namespace halyard::rpc {

void KeepAliveInbox::PostPing(std::weak_ptr<Client> client, uint64_t ping_id, Status status) {
  MutexLock lock(mu_);
  results_.push_back({std::move(client), ping_id, std::move(status)});
  woken_ = true;
  cv_.notify_one();
}

void KeepAliveInbox::Wake() {
  MutexLock lock(mu_);
  woken_ = true;
  cv_.notify_one();
}

void KeepAliveInbox::Stop() {
  MutexLock lock(mu_);
  stopping_ = true;
  cv_.notify_one();
}

// A timeout also returns true, so true means "run a pass" and false means only Stop. A Wake before
// Wait is not lost, because woken_ stays set until the next Wait consumes it.
bool KeepAliveInbox::Wait(SteadyTime deadline) {
  MutexLock lock(mu_);
  while (!woken_ && !stopping_) {
    if (deadline == SteadyTime::max()) {
      lock.Wait(cv_);
    } else if (!lock.WaitUntil(cv_, deadline)) {
      break;
    }
  }
  if (stopping_) return false;
  woken_ = false;
  return true;
}

// Clearing under the same lock keeps any outcome from being taken twice.
void KeepAliveInbox::Take(std::vector<PingResult>* results) {
  MutexLock lock(mu_);
  std::move(results_.begin(), results_.end(), std::back_inserter(*results));
  results_.clear();
}

Client::Client(std::string addr, Options options, std::shared_ptr<KeepAliveInbox> inbox)
    : addr_(std::move(addr)), options_(std::move(options)), inbox_(std::move(inbox)) {}

Client::~Client() { Close(); }

Status Client::closedError() const {
  return Status::Error(std::string(kErrConnClosed) + ": closed");
}

Status Client::Call(std::string_view method, std::string arg, std::string* reply,
                    std::optional<std::chrono::milliseconds> timeout) {
  if (method != kPingService && method != kRegisterService) LOGLN("rpc call", addr_, method);
  std::shared_ptr<Conn> conn;
  bool dial_here = false;
  bool closed = false;
  Status refused;
  {
    MutexLock lock(mu_);
    // Only the very first caller dials. The others wait at most dialTimeout plus kDialWaitMargin,
    // then use whatever conn_ holds, which may still be null.
    if (first_dial_ == FirstDial::kNotStarted && !closed_) {
      first_dial_ = FirstDial::kRunning;
      dialing_ = true;
      dial_here = true;
    } else {
      const SteadyTime give_up =
          std::chrono::steady_clock::now() + options_.dialTimeout + kDialWaitMargin;
      while (first_dial_ == FirstDial::kRunning && !closed_) {
        if (!lock.WaitUntil(first_dial_cv_, give_up)) break;
      }
      conn = conn_;
      closed = closed_;
      // A key refusal is reported only while the client is down; once up_, calls go to the
      // connection.
      if (!up_) refused = refused_;
    }
  }
  if (dial_here) {
    conn = dialFirst();
    MutexLock lock(mu_);
    // dialFirst set refused_ through noteDialLocked, so it is read again here.
    refused = refused_;
  }
  // A key refusal outranks every other error, except after Close.
  if (!closed && !refused.ok()) return refused;
  if (conn == nullptr) return closed ? closedError() : Status::Error(std::string(kErrRpc));
  return conn->Call(method, std::move(arg), reply, timeout.value_or(options_.callTimeout));
}

void Client::noteDialLocked(const Status& dialed) {
  // Any other outcome clears refused_, a failure of another kind included.
  refused_ = dialed.kind() == ErrorKind::kUnauthenticated ? dialed : Status::OK();
}

void Client::logRefusal(const Status& dialed) const {
  if (dialed.kind() != ErrorKind::kUnauthenticated) return;
  LOGF("rpc: the handshake with {} failed on the secret: {}", addr_, dialed.message());
}

std::shared_ptr<Conn> Client::dialFirst() {
  Result<std::shared_ptr<Conn>> dialed = Conn::Dial(addr_, options_);
  logRefusal(dialed.status());
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Conn> unwanted;
  {
    MutexLock lock(mu_);
    first_dial_ = FirstDial::kDone;
    dialing_ = false;
    noteDialLocked(dialed.status());
    const SteadyTime now = std::chrono::steady_clock::now();
    // If Close ran during the dial, the new connection is closed and the client marked broken.
    // KeepAlive returns early once closed_ is set, so no redial follows.
    if (dialed.ok() && !closed_) {
      conn_ = std::move(*dialed);
      conn = conn_;
      up_ = true;
      next_ping_ = now + options_.keepAlivePeriod;
    } else {
      if (dialed.ok()) unwanted = std::move(*dialed);
      breakLocked(now);
    }
    first_dial_cv_.notify_all();
  }
  if (unwanted != nullptr) unwanted->Close();
  inbox_->Wake();  // the keep-alive thread has a ping or a redial to plan
  return conn;
}

void Client::Close() {
  std::shared_ptr<Conn> conn;
  {
    MutexLock lock(mu_);
    closed_ = true;
    up_ = false;
    // conn_ is kept, so a Call racing with Close still reaches that Conn and gets its closed
    // error.
    conn = conn_;
    first_dial_cv_.notify_all();
  }
  if (conn != nullptr) conn->Close();
}

// The first redial waits one keepAlivePeriod, and Redial doubles the wait after each failure. With
// a 5 s period and a 30 s cap, the waits run 5, 10, 20, 30, 30 s.
void Client::breakLocked(SteadyTime now) {
  up_ = false;
  ping_in_flight_ = false;
  ping_result_.reset();
  backoff_ = options_.keepAlivePeriod;
  next_redial_ = now + backoff_;
}

Client::Due Client::KeepAlive(SteadyTime now) {
  // The ping's argument: an empty map, the wire form of an empty record. Never destroyed: the
  // default pool's keep-alive thread may still ping while the process exits.
  static const std::string* const empty_args = [] {
    msgpack::Writer w;
    w.Map(0);
    return new std::string(w.Take());
  }();
  Due due;
  std::shared_ptr<Conn> broken;
  Status failure;
  std::shared_ptr<Conn> ping;
  uint64_t ping_id = 0;
  {
    MutexLock lock(mu_);
    // Returns next = max: nothing is scheduled until a Wake, which dialFirst sends when it
    // finishes.
    if (closed_ || first_dial_ != FirstDial::kDone) return due;
    // Either a result posted through PingDone or a passed deadline ends the ping; only a failure
    // breaks the connection.
    if (up_ && ping_in_flight_) {
      if (ping_result_) {
        failure = std::move(*ping_result_);
        ping_result_.reset();
        ping_in_flight_ = false;
      } else if (now >= ping_deadline_) {
        failure = Status::Error(std::string(kErrRpcTimeout));
      }
      if (!failure.ok()) {
        broken = conn_;
        breakLocked(now);
      }
    }
    // next_ping_ counts from when the last ping was sent, so a slow reply can make the next ping
    // due at once.
    if (up_ && !ping_in_flight_ && now >= next_ping_) {
      ping = conn_;
      ping_id = ++ping_id_;
      ping_in_flight_ = true;
      ping_deadline_ = now + options_.callTimeout;
      next_ping_ = now + options_.keepAlivePeriod;
    }
    // dialing_ is set here, not in Redial, so a later pass before the worker runs cannot ask for a
    // second redial.
    if (!up_ && !dialing_ && now >= next_redial_) {
      dialing_ = true;
      due.redial = true;
    }
    // While a dial runs, next stays max; Redial's Wake brings the thread back.
    if (up_) {
      due.next = ping_in_flight_ ? ping_deadline_ : next_ping_;
    } else if (!dialing_) {
      due.next = next_redial_;
    }
  }
  if (broken != nullptr) {
    broken->Close();
    LOGF("client.Call({}, args, reply) error ({}) \n", kPingService, failure.message());
  }
  // Sent after unlocking: on a closed Conn, CallAsync runs the callback at once.
  if (ping != nullptr) {
    // The callback holds no Client: it may run on the reader thread after the Client is gone.
    ping->CallAsync(kPingService, *empty_args,
                    [inbox = inbox_, client = weak_from_this(), ping_id](Status status) {
                      inbox->PostPing(client, ping_id, std::move(status));
                    });
  }
  return due;
}

void Client::PingDone(uint64_t ping_id, Status status) {
  MutexLock lock(mu_);
  // ping_id_ only grows and breakLocked clears ping_in_flight_, so a late reply to a ping sent
  // before a break is dropped.
  if (ping_in_flight_ && ping_id == ping_id_) ping_result_ = std::move(status);
}

// A Close between KeepAlive's request and this call skips the dial but still clears dialing_.
void Client::Redial() {
  {
    MutexLock lock(mu_);
    if (closed_) {
      dialing_ = false;
      return;
    }
  }
  Result<std::shared_ptr<Conn>> dialed = Conn::Dial(addr_, options_);
  logRefusal(dialed.status());
  std::shared_ptr<Conn> old;
  std::shared_ptr<Conn> unwanted;
  bool reconnected = false;
  {
    MutexLock lock(mu_);
    dialing_ = false;
    noteDialLocked(dialed.status());
    const SteadyTime now = std::chrono::steady_clock::now();
    if (!dialed.ok()) {
      backoff_ = std::min(backoff_ * 2, options_.maxRedialBackoff);
      next_redial_ = now + backoff_;
    } else if (closed_) {
      unwanted = std::move(*dialed);
    } else {
      // ping_in_flight_ is already false from breakLocked, so pings start afresh on the new
      // connection.
      old = std::exchange(conn_, std::move(*dialed));
      up_ = true;
      next_ping_ = now + options_.keepAlivePeriod;
      reconnected = true;
    }
  }
  if (reconnected) LOGLN("client reconnet ", addr_);
  if (unwanted != nullptr) unwanted->Close();
  if (old != nullptr) old->Close();
  // KeepAlive returned next = max while dialing, so without this Wake the thread could sleep with
  // nothing scheduled.
  inbox_->Wake();
}

}  // namespace halyard::rpc
