#include "libs/rpc/server.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "libs/log.h"
#include "libs/rpc/envelope.h"
#include "libs/rpc/link.h"
#include "libs/rpc/socket.h"
#include "libs/rpc/tls_channel.h"
#include "libs/rpc/worker_pool.h"

namespace halyard::rpc {
namespace {

// Runs a method, turning an escaped exception into an error response.
Result<std::string> runHandler(const RawHandler& handler, std::string_view method,
                               std::string_view arg) {
  try {
    return handler(arg);
  } catch (const std::exception& e) {
    LOGF("rpc: method {} threw: {}", method, e.what());
    return Status::Error("rpc: method " + std::string(method) + " failed: " + e.what());
  } catch (...) {
    LOGF("rpc: method {} threw", method);
    return Status::Error("rpc: method " + std::string(method) + " failed");
  }
}

}  // namespace

// One accepted connection: its reader thread runs the handshake, then reads requests and hands
// each to the worker pool; responses go out through the Link in the order methods finish.
class Server::Session : public std::enable_shared_from_this<Session> {
 public:
  static constexpr std::string_view kShutDown = "server shut down";

  Session(Server* server, uint64_t id, Accepted accepted, std::string peer_host)
      : server_(server),
        id_(id),
        peer_(accepted.peer),
        peer_text_(AddrText(accepted.peer)),
        peer_host_(std::move(peer_host)),
        link_(std::move(accepted.fd)) {}

  ~Session() {
    if (reader_.joinable()) reader_.join();
  }

  // Starts the reader thread. The server keeps the session until it has joined that thread.
  void Start() {
    reader_ = std::thread([this] { run(); });
  }
  uint64_t id() const { return id_; }
  const std::string& peer_host() const { return peer_host_; }
  // Closes the connection; the reader thread then ends.
  void Close() { link_.Close(Status::Error(std::string(kShutDown))); }
  // Waits for the reader thread. Called by the server's thread only.
  void Join() {
    if (reader_.joinable()) reader_.join();
  }

  void Respond(uint64_t seq, Result<std::string> result) {
    Status status = result.status();
    std::string body = result.ok() ? std::move(result).value() : std::string(kNil);
    std::string head = ResponseHead(seq, status);
    if (head.size() + body.size() > kMaxFrame) {
      status = Status::Error("rpc: reply of " + std::to_string(body.size()) +
                             " bytes is over the frame limit");
      head = ResponseHead(seq, status);
      body = std::string(kNil);
    }
    // Fails only when the connection is closed; then nobody waits for the response.
    (void)link_.Send(head, std::move(body));
  }

 private:
  void run() {
    Status why = authenticate();
    server_->handshakeEnded(peer_host_);
    if (why.ok()) {
      FrameReader reader(link_.fd(), link_.channel());
      why = serveRequests(reader);
    }
    // Nothing to report for a peer that hung up (a port probe too), or for the server's own
    // shutdown. A response that failed to go out may have closed the link first: that still
    // leaves the reader's reason to report.
    if (why.message() != "EOF" && why.message() != "handshake: EOF" &&
        link_.CloseReason().message() != kShutDown) {
      LOGF("rpc: closing connection from {}: {}", peer_text_, why.message());
    }
    link_.Close(why);
    server_->sessionEnded(id_);
  }

  // Runs the TLS handshake; on success the link seals every later frame.
  Status authenticate() {
    const SteadyTime deadline = std::chrono::steady_clock::now() + server_->options_.dialTimeout;
    // Without a secret the key is known to all, so only this machine's own programs are served;
    // others are turned away before any TLS work.
    if (server_->options_.secret.empty() &&
        !server_->peer_is_loopback_(reinterpret_cast<const sockaddr&>(peer_))) {
      return Status::Error("no rpc secret is configured: only loopback peers are served");
    }
    Result<std::unique_ptr<TlsChannel>> channel =
        TlsChannel::Handshake(link_.fd(), *server_->tls_, deadline);
    if (!channel.ok()) return channel.status();
    link_.Secure(std::move(*channel));
    return Status::OK();
  }

  // Reads requests until the stream ends or breaks; returns why.
  Status serveRequests(FrameReader& reader) {
    std::string frame;
    for (;;) {
      if (Status s = reader.Next(&frame); !s.ok()) return s;
      Result<Envelope> env = ParseEnvelope(frame);
      if (!env.ok()) return env.status();
      if (env->kind != Kind::kRequest) {
        return Status::Error("unexpected message of kind " +
                             std::to_string(static_cast<int>(env->kind)));
      }
      std::string error;
      const RawHandler* handler = server_->findMethod(env->method, &error);
      if (handler == nullptr) {
        Respond(env->seq, Status::Error(error));
        continue;
      }
      // Everything taken from the frame before it moves into the task (env views into it).
      const uint64_t seq = env->seq;
      std::string method(env->method);
      const size_t arg_offset = static_cast<size_t>(env->value.data() - frame.data());
      const size_t arg_size = env->value.size();
      // Handlers go to a pool rather than to a thread each: starting a thread costs far more
      // than waking a parked one, and the pool adds a thread whenever all are busy, so a slow
      // method still never holds up another request. The frame moves along, not a copy of the
      // argument.
      server_->workers_->Submit([self = shared_from_this(), handler, seq,
                                 method = std::move(method), frame = std::move(frame), arg_offset,
                                 arg_size] {
        const std::string_view arg(frame.data() + arg_offset, arg_size);
        self->Respond(seq, runHandler(*handler, method, arg));
      });
      frame = std::string();
    }
  }

  Server* const server_;
  const uint64_t id_;
  const sockaddr_storage peer_;
  const std::string peer_text_;
  const std::string peer_host_;  // the peer's address without the port, for the per-peer limit
  Link link_;
  std::thread reader_;
};

Server::Server(std::vector<Service> services, Options options)
    : services_(std::move(services)),
      options_(std::move(options)),
      peer_is_loopback_([](const sockaddr& addr) { return IsLoopback(addr); }),
      // No thread is kept once idle: an idle node or console holds no worker.
      workers_(std::make_unique<WorkerPool>(std::chrono::seconds(10), /*keep=*/0)) {}

Server::~Server() {
  Shutdown();
  closeAllSessions();
  workers_.reset();
}

void Server::SetPeerIsLoopbackForTesting(std::function<bool(const sockaddr&)> is_loopback) {
  peer_is_loopback_ = std::move(is_loopback);
}

Status Server::Listen(const std::string& addr) {
  {
    MutexLock lock(mu_);
    if (listening_) return Status::Error("rpc: Listen called twice");
    listening_ = true;
  }
  addr_ = addr;
  for (const Service& service : services_) {
    if (service.name().empty() || service.name().find('.') != std::string::npos) {
      return Status::Error("rpc: invalid service name \"" + service.name() + "\"");
    }
    if (!service_names_.insert(service.name()).second) {
      return Status::Error("rpc: service " + service.name() + " is registered twice");
    }
    for (const auto& [method, handler] : service.methods()) {
      const std::string name = service.name() + "." + method;
      if (!methods_.emplace(name, handler).second) {
        return Status::Error("rpc: method " + name + " is registered twice");
      }
    }
  }
  const std::string context = "listen tcp4 " + addr;
  Result<std::shared_ptr<const TlsConfig>> tls =
      TlsConfig::Create(TlsRole::kListener, options_.secret, options_.identity);
  if (!tls.ok()) return tls.status().Wrap(context);
  tls_ = std::move(*tls);
  Result<sockaddr_in> bind_addr = ResolveIPv4(addr, /*passive=*/true);
  if (!bind_addr.ok()) return bind_addr.status().Wrap(context);
  Result<UniqueFd> fd = ListenTcp(*bind_addr);
  if (!fd.ok()) return fd.status().Wrap(context);
  Result<int> port = LocalPort(fd->get());
  if (!port.ok()) return port.status().Wrap(context);
  port_.store(*port, std::memory_order_release);
  {
    MutexLock lock(mu_);
    listener_ = std::move(*fd);
  }
  if (options_.secret.empty()) {
    LOGLN("rpc: no rpc secret is configured: serving only loopback peers on", addr);
  }
  return Status::OK();
}

const RawHandler* Server::findMethod(std::string_view name, std::string* error) const {
  if (auto it = methods_.find(name); it != methods_.end()) return &it->second;
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || !service_names_.contains(name.substr(0, dot))) {
    *error = "rpc: unknown service " + std::string(name);
  } else {
    *error = "rpc: unknown method " + std::string(name);
  }
  return nullptr;
}

void Server::Serve() {
  int listen_fd = -1;
  {
    MutexLock lock(mu_);
    if (!shutting_down_) listen_fd = listener_.get();
  }
  while (listen_fd >= 0) {
    bool transient = false;
    Result<Accepted> accepted = AcceptTcp(listen_fd, &transient);
    if (!accepted.ok()) {
      if (!transient || shuttingDown()) break;
      // Out of descriptors or memory: the listener itself is fine, so wait for some to free up.
      LOGF("rpc: {}; accepting again in 100ms", accepted.status().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    reapEnded();
    if (!serveConnection(std::move(*accepted))) break;
  }
  closeListener();
  closeAllSessions();
  LOGLN("rpc server listen:", addr_);
}

bool Server::shuttingDown() {
  MutexLock lock(mu_);
  return shutting_down_;
}

bool Server::serveConnection(Accepted accepted) {
  std::string peer_host = AddrHost(accepted.peer);
  const bool loopback = peer_is_loopback_(reinterpret_cast<const sockaddr&>(accepted.peer));
  std::shared_ptr<Session> session;
  std::string refusal;
  {
    MutexLock lock(mu_);
    if (shutting_down_) return false;
    refusal = admitLocked(peer_host, loopback);
    if (refusal.empty()) {
      const uint64_t id = next_session_++;
      session = std::make_shared<Session>(this, id, std::move(accepted), std::move(peer_host));
      sessions_.emplace(id, session);
    }
  }
  if (session == nullptr) {
    // Closed before any byte is read or any thread started.
    logRefusal(AddrText(accepted.peer), refusal);
    return true;
  }
  startSession(*session);
  return true;
}

void Server::startSession(Session& session) {
  try {
    session.Start();
  } catch (const std::system_error& e) {
    LOGF("rpc: cannot serve a connection: {}", e.what());
    handshakeEnded(session.peer_host());
    session.Close();
    sessionEnded(session.id());
  }
}

void Server::closeListener() {
  LOGLN("listen rpc", addr_, "close");
  UniqueFd listener;
  {
    MutexLock lock(mu_);
    listener = std::move(listener_);
  }
  if (Status s = CloseFd(std::move(listener)); !s.ok()) {
    LOGF("listen.Close() error({})", s.message());
  }
}

void Server::Shutdown() {
  MutexLock lock(mu_);
  shutting_down_ = true;
  // Wakes a blocked accept(2), which then fails with EINVAL.
  if (listener_) ShutdownBoth(listener_.get());
}

std::string Server::admitLocked(const std::string& peer_host, bool loopback) {
  if (sessions_.size() >= options_.maxConnections) {
    return "over " + std::to_string(options_.maxConnections) + " connections";
  }
  if (handshakes_ >= options_.maxHandshakes) {
    return "over " + std::to_string(options_.maxHandshakes) + " handshakes in progress";
  }
  size_t& of_peer = handshakes_by_peer_[peer_host];
  // This machine's own programs (several nodes, a console that restarts) may well dial at once.
  if (!loopback && of_peer >= options_.maxHandshakesPerPeer) {
    return "over " + std::to_string(options_.maxHandshakesPerPeer) +
           " handshakes in progress from one address";
  }
  ++of_peer;
  ++handshakes_;
  return {};
}

void Server::handshakeEnded(const std::string& peer_host) {
  MutexLock lock(mu_);
  --handshakes_;
  auto it = handshakes_by_peer_.find(peer_host);
  if (it != handshakes_by_peer_.end() && --it->second == 0) handshakes_by_peer_.erase(it);
}

void Server::logRefusal(const std::string& peer, const std::string& reason) {
  // A flood of connections would otherwise be a flood of log lines: one line per period at most,
  // counting the others.
  const auto now = std::chrono::steady_clock::now();
  uint64_t refused = 0;
  {
    MutexLock lock(mu_);
    ++refused_since_log_;
    if (last_refusal_log_ && now - *last_refusal_log_ < kRefusalLogPeriod) return;
    last_refusal_log_ = now;
    refused = std::exchange(refused_since_log_, 0);
  }
  LOGF("rpc: closing connection from {}: {} ({} refused since the last such line)", peer, reason,
       refused);
}

void Server::sessionEnded(uint64_t id) {
  MutexLock lock(mu_);
  ended_.push_back(id);
}

void Server::reapEnded() {
  std::vector<std::shared_ptr<Session>> ended;
  {
    MutexLock lock(mu_);
    for (uint64_t id : ended_) {
      auto it = sessions_.find(id);
      if (it == sessions_.end()) continue;
      ended.push_back(std::move(it->second));
      sessions_.erase(it);
    }
    ended_.clear();
  }
  for (auto& session : ended) session->Join();
}

void Server::closeAllSessions() {
  std::unordered_map<uint64_t, std::shared_ptr<Session>> sessions;
  {
    MutexLock lock(mu_);
    sessions.swap(sessions_);
    ended_.clear();
  }
  for (auto& [id, session] : sessions) session->Close();
  for (auto& [id, session] : sessions) session->Join();
}

void ListenAndServe(const std::string& addr, std::vector<Service> services, Options options) {
  Server server(std::move(services), std::move(options));
  if (Status s = server.Listen(addr); !s.ok()) LOGF_FATAL("{}", s.message());
  server.Serve();
}

}  // namespace halyard::rpc
