#include "tools/account-service/account_service.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace kivovpn::account_service {
namespace {

constexpr size_t kMaxRequestBody = 4 * 1024 * 1024;
constexpr const char* kJson = "application/json";
constexpr size_t kChunk = 16384;

ServerIdentity DefaultIdentity(std::string& authority_pem) {
  test_pki::TestCertificate authority =
      test_pki::IssueCertificate(test_pki::AuthorityTemplate("KivoVPN local account CA"), nullptr);
  test_pki::CertificateTemplate form = test_pki::ServerTemplate("api.kivo.test");
  form.dns_names.push_back("localhost");
  form.ip_addresses.push_back("127.0.0.1");
  test_pki::TestCertificate server = test_pki::IssueCertificate(form, &authority);
  authority_pem = test_pki::ToPem(authority.certificate.get());
  ServerIdentity identity;
  identity.key = std::move(server.key);
  identity.chain.push_back(std::move(server.certificate));
  return identity;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw path's segments, each percent-decoded on its own so an encoded "/" stays inside its
// identifier; nothing for a malformed escape.
std::optional<std::vector<std::string>> PathSegments(const std::string& path) {
  std::vector<std::string> segments;
  size_t start = 1;
  if (path.empty() || path[0] != '/') return std::nullopt;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    std::string segment;
    for (size_t i = start; i < end; ++i) {
      if (path[i] != '%') {
        segment += path[i];
        continue;
      }
      if (i + 2 >= end) return std::nullopt;
      const int high = HexValue(path[i + 1]);
      const int low = HexValue(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      segment += static_cast<char>(high * 16 + low);
      i += 2;
    }
    segments.push_back(std::move(segment));
    start = end + 1;
  }
  return segments;
}

bool IsAddressPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

std::string BearerToken(const httplib::Request& request) {
  const std::string value = request.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (value.size() <= kBearer.size() || value.compare(0, kBearer.size(), kBearer) != 0) return {};
  return value.substr(kBearer.size());
}

}  // namespace

struct AccountService::Http {
  explicit Http(const std::function<bool(SSL_CTX&)>& setup) : server(setup) {}
  httplib::SSLServer server;
};

AccountService::AccountService(Provisioner& provisioner, AccountServiceOptions options)
    : options_(std::move(options)),
      identity_(options_.identity ? std::move(*options_.identity)
                                  : DefaultIdentity(authority_pem_)),
      state_(provisioner, signer_, options_.now) {}

AccountService::~AccountService() { Stop(); }

void AccountService::Start() {
  http_ = std::make_unique<Http>([this](SSL_CTX& context) {
    if (SSL_CTX_use_certificate(&context, identity_.chain.front().get()) != 1) return false;
    for (size_t i = 1; i < identity_.chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(&context, identity_.chain[i].get()) != 1) return false;
    }
    return SSL_CTX_use_PrivateKey(&context, identity_.key.get()) == 1;
  });
  httplib::SSLServer& server = http_->server;
  if (!server.is_valid()) throw std::runtime_error("account service: TLS set-up failed");
  // One request per connection, as the client never reuses one.
  server.set_keep_alive_max_count(1);
  server.set_payload_max_length(kMaxRequestBody);

  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    const std::string path = request.target.substr(0, request.target.find('?'));
    const std::optional<RouteFault> fault = faults_.Take(request.method, path);
    ServiceReply reply;
    if (fault && fault->instead_of_operation) {
      // The refusal alone: the operation does not run, so nothing changes in the state.
    } else if (const std::optional<std::vector<std::string>> segments = PathSegments(path)) {
      try {
        const size_t question = request.target.find('?');
        std::optional<std::string> if_none_match;
        if (request.has_header("If-None-Match")) {
          if_none_match = request.get_header_value("If-None-Match");
        }
        reply = state_.Handle(
            {request.method, *segments, BearerToken(request), request.body,
             question == std::string::npos ? std::string() : request.target.substr(question + 1),
             std::move(if_none_match)});
      } catch (const std::exception&) {
        reply = {500, Json{{"error", "internal_error"}}, false};
      }
    } else {
      reply = {400, Json{{"error", "invalid_request"}}, false};
    }
    std::string body = reply.body ? reply.body->dump() : std::string();
    response.status = reply.status;
    if (reply.no_store) response.set_header("Cache-Control", "no-store");
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);

    if (fault) {
      if (fault->status) response.status = *fault->status;
      for (const std::string& name : fault->removed_headers) response.headers.erase(name);
      for (const auto& [name, value] : fault->headers) {
        response.headers.erase(name);
        response.set_header(name, value);
      }
      if (fault->body) body = *fault->body;
    }

    LoggedRequest logged{request.method, request.target, {}, request.body, response.status};
    for (const auto& [name, value] : request.headers) {
      // The server library files the peer's and its own address among the headers.
      if (!IsAddressPseudoHeader(name)) logged.headers.emplace_back(name, value);
    }
    if (options_.on_request) options_.on_request(logged);
    log_.Add(std::move(logged));

    if (fault && fault->delay_before_headers &&
        HoldUntil(std::chrono::steady_clock::now() + *fault->delay_before_headers)) {
      response.status = 503;
      return;
    }
    if (fault && fault->held_until_released && HoldUntilReleased()) {
      response.status = 503;
      return;
    }
    const bool plain =
        !fault || (!fault->chunked && !fault->stall_after_bytes && !fault->declared_length);
    if (plain) {
      if (reply.html && !(fault && fault->body)) {
        response.set_content(*reply.html, "text/html; charset=utf-8");
      } else if (reply.file && !(fault && fault->body)) {
        response.set_content(*reply.file, "application/octet-stream");
      } else if (!body.empty()) {
        response.set_content(body, kJson);
      }
      return;
    }
    const size_t stall_at = fault->stall_after_bytes.value_or(body.size());
    auto provider = [this, body, stall_at](size_t offset, httplib::DataSink& sink) {
      if (offset < std::min(stall_at, body.size())) {
        const size_t count = std::min({kChunk, stall_at - offset, body.size() - offset});
        return sink.write(body.data() + offset, count);
      }
      if (offset >= body.size() && stall_at >= body.size()) {
        if (sink.done) sink.done();
        return true;
      }
      // The rest never comes: held until the service stops, then the connection closes.
      HoldUntil(std::chrono::steady_clock::time_point::max());
      return false;
    };
    if (fault->chunked) {
      response.set_chunked_content_provider(kJson, provider);
      return;
    }
    const size_t declared = fault->declared_length.value_or(body.size());
    response.set_content_provider(
        declared, kJson,
        [provider, declared, size = body.size()](size_t offset, size_t, httplib::DataSink& sink) {
          // A declared length past the body: the reply ends short.
          if (offset >= size && declared > size) return false;
          return provider(offset, sink);
        });
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Delete(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);

  port_ = options_.port == 0
              ? server.bind_to_any_port(options_.bind_address)
              : (server.bind_to_port(options_.bind_address, options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("account service: cannot bind the port");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([&server, ended] {
    server.listen_after_bind();
    ended->store(true);
  });
  // A stop before the listener runs would be lost and leave it accepting for ever.
  while (!server.is_running() && !ended->load()) std::this_thread::yield();
}

void AccountService::Stop() {
  {
    const std::lock_guard lock(hold_mutex_);
    stopping_ = true;
  }
  hold_.notify_all();
  if (http_) http_->server.stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
}

void AccountService::ReleaseHeld() {
  {
    const std::lock_guard lock(hold_mutex_);
    ++releases_;
  }
  hold_.notify_all();
}

int AccountService::HeldReplies() const {
  const std::lock_guard lock(hold_mutex_);
  return held_;
}

bool AccountService::HoldUntilReleased() {
  std::unique_lock lock(hold_mutex_);
  const uint64_t releases = releases_;
  ++held_;
  hold_.wait(lock, [&] { return stopping_ || releases_ != releases; });
  --held_;
  return stopping_;
}

bool AccountService::HoldUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(hold_mutex_);
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    hold_.wait(lock, [this] { return stopping_; });
  } else {
    hold_.wait_until(lock, deadline, [this] { return stopping_; });
  }
  return stopping_;
}

}  // namespace kivovpn::account_service
