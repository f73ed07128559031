#include "http/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <mutex>
#include <vector>

#include "base/owned.h"
#include "build_settings.h"
#include "platform/sockets.h"
#include "platform/trusted_roots.h"

namespace kelvora::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The last fatal TLS alert the peer sent during this task's transfer (0:
// none). libcurl runs a transfer on the calling task, so OpenSSL's info
// callback records it here for the error that follows.
struct TlsSeen {
  int alert = 0;  // the peer's fatal alert
  bool handshakeDone = false;
  bool askedWithoutCert = false;  // the service asked for a certificate; none was set
};
thread_local TlsSeen t_tls;

void onTlsInfo(const SSL*, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (ret >> 8) == SSL3_AL_FATAL) t_tls.alert = ret & 0xff;
  if (where & SSL_CB_HANDSHAKE_DONE) t_tls.handshakeDone = true;
}

// Called when the service asks for a client certificate and none is set.
int onCertificateRequest(SSL*, X509**, EVP_PKEY**) {
  t_tls.askedWithoutCert = true;
  return 0;  // none is sent
}

// What a failed handshake means, in the words of its cause: the service's
// alert about the client certificate, another alert, or the check of the
// server's certificate (`verifyResult`). Empty when nothing says more than
// libcurl's own text.
std::string tlsReason(CURLcode code, long verifyResult, const crypto::Identity* id) {
  const int alert = t_tls.alert;
  const char* refused = "the service refused the client certificate";
  if (alert != 0) {
    const std::string name =
        std::string("(TLS alert \"") + SSL_alert_desc_string_long((SSL3_AL_FATAL << 8) | alert) + "\")";
    switch (alert) {
      case SSL_AD_CERTIFICATE_EXPIRED:
        return std::string(refused) + ": it has expired or is not yet valid " + name;
      case SSL_AD_CERTIFICATE_REVOKED:
        return std::string(refused) + ": it has been revoked " + name;
      case SSL_AD_UNKNOWN_CA:
        return std::string(refused) + ": the service does not trust its issuer " + name;
      case SSL_AD_CERTIFICATE_REQUIRED:
        return std::string(refused) + ": none was sent " + name;
      case SSL_AD_BAD_CERTIFICATE:
      case SSL_AD_UNSUPPORTED_CERTIFICATE:
      case SSL_AD_CERTIFICATE_UNKNOWN:
      case SSL_AD_ACCESS_DENIED:
        return std::string(refused) + " " + name;
      default:
        return "the TLS handshake failed: the service sent an alert " + name;
    }
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION && verifyResult != X509_V_OK) {
    return std::string("the server's certificate is not trusted: ") + X509_verify_cert_error_string(verifyResult);
  }
  // The service may close the connection before its alert is read (the
  // request is already on its way): what this side knows then.
  const bool closedAfterHandshake = t_tls.handshakeDone && (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
                                                            code == CURLE_GOT_NOTHING || code == CURLE_OK);
  if (!closedAfterHandshake) return {};
  if (t_tls.askedWithoutCert) {
    return std::string(refused) + ": none was sent (it asked for one and closed the connection)";
  }
  if (id && id->cert && X509_cmp_current_time(X509_get0_notAfter(id->cert)) < 0) {
    return std::string(refused) + ": it has expired (the service closed the connection)";
  }
  if (id)
    return "the service closed the connection after the TLS handshake: it may have refused the client certificate";
  return {};
}

// One place that turns libcurl's failures into error values. `tls`: the
// cause of a failed handshake, when known (it replaces libcurl's text,
// which may name a later symptom such as a closed socket).
Error curlError(CURLcode code, const char* detail, const std::string& method, const std::string& url,
                const std::string& tls = {}) {
  if (!tls.empty()) return Error::Plain("TLSError", method + " \"" + url + "\": " + tls);
  const char* kind = "HttpError";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = "TimeoutError";
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      kind = "NetError";
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      kind = "TLSError";
      break;
    default:
      break;
  }
  std::string msg = method + " \"" + url + "\": " + curl_easy_strerror(code);
  if (detail && *detail) msg += ": " + std::string(detail);
  return Error::Plain(kind, std::move(msg));
}

}  // namespace

namespace {
using EasyHandle = Owned<CURL, curl_easy_cleanup>;
using HeaderList = Owned<curl_slist, curl_slist_free_all>;
using Url = Owned<CURLU, curl_url_cleanup>;
using CurlText = Owned<char, curl_free>;
}  // namespace

struct ServiceClient::Impl {
  bool verify = true;
  std::shared_ptr<const crypto::Identity> identity;  // none: no client certificate
  std::mutex mu;
  std::vector<EasyHandle> idle;
  std::atomic<long> connections{0};

  // The trusted roots, loaded once and shared by every TLS context: loading
  // the system's bundle costs milliseconds and some hundred KiB, and a
  // service that closes idle connections makes a new context for each poll.
  // A store without roots fails the check of the server, as it should.
  static X509_STORE* sharedRoots() {
    static X509_STORE* store = [] {
      X509_STORE* s = X509_STORE_new();
      if (s) {
        (void)platform::AddSystemRoots(s);
        // As libcurl sets it on the store it made itself.
        X509_STORE_set_flags(s, X509_V_FLAG_PARTIAL_CHAIN);
      }
      return s;
    }();
    return store;
  }

  // Called by libcurl for every new TLS context (every new connection).
  static CURLcode sslContext(CURL*, void* sslctx, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    if (X509_STORE* roots = sharedRoots()) SSL_CTX_set1_cert_store(ctx, roots);
    SSL_CTX_set_info_callback(ctx, onTlsInfo);
    if (!self->identity) SSL_CTX_set_client_cert_cb(ctx, onCertificateRequest);
    if (const crypto::Identity* id = self->identity.get()) {
      if (SSL_CTX_use_certificate(ctx, id->cert) != 1) return CURLE_SSL_CERTPROBLEM;
      for (int i = 0; i < sk_X509_num(id->chain); ++i) SSL_CTX_add1_chain_cert(ctx, sk_X509_value(id->chain, i));
      if (SSL_CTX_use_PrivateKey(ctx, id->key) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  }

  static int onSocketOpen(void* clientp, curl_socket_t, curlsocktype) {
    static_cast<Impl*>(clientp)->connections.fetch_add(1);
    return CURL_SOCKOPT_OK;
  }

  EasyHandle borrow() {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      EasyHandle h = std::move(idle.back());
      idle.pop_back();
      return h;
    }
    return EasyHandle(curl_easy_init());
  }
  void giveBack(EasyHandle h) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(h));
  }
};

namespace {

struct Exchange {
  Answer answer;
  const std::function<bool(long)>* accept = nullptr;
  const std::function<bool(std::string_view)>* sink = nullptr;  // null: the body is kept
  const std::function<void(std::uint64_t)>* announcedTo = nullptr;
  std::uint64_t max = 0;  // the answer's bound
  bool headersDone = false;
  bool refused = false;
  bool tooLarge = false;
  bool sinkRefused = false;
  CURL* handle = nullptr;
  // A body without a Content-Length arrives in pieces of at most kPiece
  // bytes, joined once it is whole: a string that grows by doubling would
  // hold up to twice the answer bound before the bound is checked, while
  // pieces stop within one piece of it.
  bool announced = false;
  std::uint64_t received = 0;
  std::vector<std::string> pieces;
};

constexpr std::size_t kPiece = std::size_t{1} << 20;

// The pieces become the body; each is freed once copied, so the memory
// held stays near the body's size.
void joinPieces(Exchange& x) {
  if (x.pieces.empty()) return;
  if (x.pieces.size() == 1) {
    x.answer.body = std::move(x.pieces.front());
  } else {
    std::string body;
    body.reserve(static_cast<std::size_t>(x.received));
    for (std::string& p : x.pieces) {
      body += p;
      std::string().swap(p);
    }
    x.answer.body = std::move(body);
  }
  x.pieces.clear();
}

std::atomic<std::uint64_t> g_maxAnswer{deploy::kMaxAnswerBytes};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct UrlParts {
  std::string scheme, host, port;
  bool ok = false;
};

// `location` resolved against `base`, and its origin.
UrlParts parseURL(const std::string& base, const std::string& location, std::string* resolved) {
  UrlParts p;
  const Url u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      (location.empty() || curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) == CURLUE_OK)) {
    auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
      char* raw = nullptr;
      if (curl_url_get(u.get(), which, &raw, flags) != CURLUE_OK) return false;
      out = CurlText(raw).get();
      return true;
    };
    p.ok = part(CURLUPART_SCHEME, 0, p.scheme) && part(CURLUPART_HOST, 0, p.host) &&
           part(CURLUPART_PORT, CURLU_DEFAULT_PORT, p.port);
    p.scheme = base::AsciiLower(p.scheme);
    p.host = base::AsciiLower(p.host);
    p.port = base::AsciiLower(p.port);
    if (p.ok && resolved) (void)part(CURLUPART_URL, 0, *resolved);
  }
  return p;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): start over.
    x->answer.headers.clear();
    return size * n;
  }
  if (line.empty()) return size * n;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  // Blanks around a header value are not part of it.
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  x->answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* x = static_cast<Exchange*>(userp);
  const std::uint64_t max = x->max;
  if (!x->headersDone) {
    x->headersDone = true;
    curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &x->answer.status);
    if (!(*x->accept)(x->answer.status)) {
      x->refused = true;
      return 0;  // stop: the body of a refused answer is not read
    }
    // An announced length over the bound fails before anything is kept.
    curl_off_t announced = -1;
    curl_easy_getinfo(x->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<std::uint64_t>(announced) > max) {
      x->tooLarge = true;
      return 0;
    }
    if (announced > 0 && x->announcedTo && *x->announcedTo) (*x->announcedTo)(static_cast<std::uint64_t>(announced));
    // The whole body in one allocation, without regrowth.
    if (announced > 0 && !x->sink) {
      x->announced = true;
      x->answer.body.reserve(static_cast<std::size_t>(announced));
    }
  }
  const std::size_t len = size * n;
  if (x->received + len > max) {
    x->tooLarge = true;
    return 0;
  }
  x->received += len;
  if (x->sink) {
    if ((*x->sink)(std::string_view(data, len))) return len;
    x->sinkRefused = true;
    return 0;
  }
  if (x->announced && x->answer.body.size() + len <= x->answer.body.capacity()) {
    x->answer.body.append(data, len);
    return len;
  }
  // No length announced (or more than it): pieces of their own size.
  for (std::size_t done = 0; done < len;) {
    if (x->pieces.empty() || x->pieces.back().size() == kPiece) {
      x->pieces.emplace_back();
      if (x->pieces.size() > 1) x->pieces.back().reserve(kPiece);
    }
    std::string& piece = x->pieces.back();
    const std::size_t take = std::min(len - done, kPiece - piece.size());
    // A small answer stays small; one that grows gets a piece of its exact size.
    if (piece.size() + take > piece.capacity() && piece.size() + take > kPiece / 4) piece.reserve(kPiece);
    piece.append(data + done, take);
    done += take;
  }
  return len;
}

}  // namespace

std::optional<std::string> Answer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::AsciiEqualFold(k, name)) return v;
  }
  return std::nullopt;
}

ServiceClient::ServiceClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServiceClient::~ServiceClient() = default;

std::shared_ptr<ServiceClient> ServiceClient::WithIdentity(std::shared_ptr<const crypto::Identity> id) {
  globalInit();
  auto impl = std::make_unique<Impl>();
  impl->identity = std::move(id);
  return std::shared_ptr<ServiceClient>(new ServiceClient(std::move(impl)));
}

std::shared_ptr<ServiceClient> ServiceClient::SkipVerification() {
  globalInit();
  auto impl = std::make_unique<Impl>();
  impl->verify = false;
  return std::shared_ptr<ServiceClient>(new ServiceClient(std::move(impl)));
}

ServiceClient& ServiceClient::Default() {
  globalInit();
  // Never destroyed: workers may still use it while the process ends.
  static ServiceClient* c = new ServiceClient(std::make_unique<Impl>());
  return *c;
}

bool ServiceClient::HasClientCertificate() const { return impl_->identity != nullptr; }
std::shared_ptr<const crypto::Identity> ServiceClient::ClientIdentity() const { return impl_->identity; }
bool ServiceClient::VerifiesServer() const { return impl_->verify; }
long ServiceClient::ConnectionsOpened() const { return impl_->connections.load(); }

void ServiceClient::SetMaxAnswerBytesForTesting(std::uint64_t bytes) {
  g_maxAnswer.store(bytes ? bytes : deploy::kMaxAnswerBytes);
}

// Redirects as Request::follow says. A service's are followed only where
// they keep the request what it was: to the same scheme, host and port (so
// the body and the client certificate never go elsewhere, and never in clear
// text), at most 5 times, and for a POST only by 307 and 308, which send the
// body again; any other comes back as its own status, which the caller
// refuses. A download's go to any host on the same scheme, at most 10.
Result<Answer> ServiceClient::Perform(const Request& req, const std::function<bool(long)>& accept) {
  const bool download = req.follow == Follow::Download;
  const int maxRedirects = download ? 10 : 5;
  Request hop = req;
  if (download) hop.method = "GET";
  auto acceptOrRedirect = [&](long status) { return isRedirect(status) ? false : accept(status); };
  // A redirect not followed: a service's comes back as its own status, a
  // download's fails the exchange.
  auto notFollowed = [&](Result<Answer> answer, const std::string& why) -> Result<Answer> {
    if (!download) return answer;
    return std::unexpected(Error::Plain("HttpError", "GET \"" + req.url + "\": " + why));
  };
  for (int n = 0;; ++n) {
    auto answer = performOnce(hop, acceptOrRedirect);
    if (!answer || !isRedirect(answer->status)) return answer;
    auto location = answer->Header("Location");
    if (!location || (download && location->empty())) return answer;
    if (n == maxRedirects) {
      return notFollowed(std::move(answer), "stopped after " + std::to_string(maxRedirects) + " redirects");
    }
    const bool keepsBody = answer->status == 307 || answer->status == 308;
    if (hop.method == "POST" && !keepsBody) return answer;
    std::string next;
    const UrlParts from = parseURL(hop.url, "", nullptr);
    const UrlParts to = parseURL(hop.url, *location, &next);
    const bool sameScheme = from.ok && to.ok && from.scheme == to.scheme;
    if (!sameScheme || (!download && (from.host != to.host || from.port != to.port))) {
      return notFollowed(std::move(answer), "redirect to \"" + *location + "\" refused: it leaves " + from.scheme);
    }
    hop.url = next;
  }
}

namespace {

// Sets every option of one exchange on a pooled handle; gives the request
// header list, which must live until the transfer ends.
HeaderList configure(ServiceClient::Impl* impl, CURL* h, const Request& req, Exchange& x, char* errbuf) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // libcurl takes a long, which is 32 bits on Windows.
  const std::int64_t timeoutMs = std::min<std::int64_t>(req.timeoutSec, LONG_MAX / 1000) * 1000;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  if (req.connectTimeoutSec > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, req.connectTimeoutSec);
  if (req.lowSpeedSec > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, req.lowSpeedSec);
  }
  // Redirects are Perform's decision; no compressed answers are asked for,
  // so the size bound holds for what is kept.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ServiceClient::Impl::sslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &ServiceClient::Impl::onSocketOpen);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, impl);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, impl->verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, impl->verify ? 2L : 0L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  HeaderList headers;
  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Never a null pointer: libcurl would then read the body from stdin.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    for (const std::string& line : {"Content-Type: " + req.contentType, std::string("Expect:")}) {
      // On a failure the list so far stays whole (and owned).
      if (curl_slist* longer = curl_slist_append(headers.get(), line.c_str())) {
        (void)headers.release();
        headers.reset(longer);
      }
    }
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  return headers;
}

// What the transfer's outcome means: an answer (whole, refused by `accept`,
// over the bound, or with a body that broke off) or a failed exchange.
Result<Answer> classify(CURLcode rc, Exchange& x, const Request& req, const char* errbuf,
                        const std::function<bool(long)>& accept, const std::string& tls) {
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.refused)) return std::move(x.answer);
  if (rc == CURLE_WRITE_ERROR && x.tooLarge) {
    x.answer.body = std::string();
    x.answer.bodyErr = Error::Plain("HttpError", req.method + " \"" + req.url + "\": the answer is larger than " +
                                                     std::to_string(x.max) + " bytes");
    return std::move(x.answer);
  }
  if (rc == CURLE_WRITE_ERROR && x.sinkRefused) {
    x.answer.bodyErr = Error::Plain("HttpError", req.method + " \"" + req.url + "\": the body could not be kept");
    return std::move(x.answer);
  }
  if (x.answer.status >= 200) {
    // The headers arrived; the body did not arrive whole.
    if (!accept(x.answer.status)) return std::move(x.answer);
    x.answer.bodyErr = curlError(rc, errbuf, req.method, req.url, tls);
    return std::move(x.answer);
  }
  return std::unexpected(curlError(rc, errbuf, req.method, req.url, tls));
}

}  // namespace

Result<Answer> ServiceClient::performOnce(const Request& req, const std::function<bool(long)>& accept) {
  const Url u(curl_url());
  const CURLUcode uc = u ? curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  if (uc != CURLUE_OK) {
    return std::unexpected(
        Error::Plain("URLError", "parse \"" + req.url + "\": " + std::string(curl_url_strerror(uc))));
  }
  EasyHandle owned = impl_->borrow();
  CURL* h = owned.get();
  if (!h) return std::unexpected(curlError(CURLE_OUT_OF_MEMORY, "", req.method, req.url));
  Exchange x;
  x.accept = &accept;
  x.handle = h;
  x.sink = req.sink ? &req.sink : nullptr;
  x.announcedTo = &req.announced;
  x.max = req.maxBody ? req.maxBody : g_maxAnswer.load();
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc;
  {
    const HeaderList headers = configure(impl_.get(), h, req, x, errbuf);
    t_tls = {};
    rc = curl_easy_perform(h);
  }
  std::string tls;
  if (rc != CURLE_OK) {
    long verifyResult = X509_V_OK;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    tls = tlsReason(rc, verifyResult, impl_->identity.get());
    if (!tls.empty() && t_tls.handshakeDone && t_tls.alert == 0) {
      // The service closed the connection after the handshake, and its
      // alert was lost under the request (the unread request makes the
      // close a reset): a connection that sends nothing reads it.
      (void)Probe(req.url, 10, 2000);
      if (t_tls.alert != 0) tls = tlsReason(rc, verifyResult, impl_->identity.get());
    }
  }
  if (!x.headersDone) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &x.answer.status);
  if (x.tooLarge) {
    x.pieces.clear();
  } else if (!x.pieces.empty()) {
    // A body longer than announced: what came first, then the rest.
    if (!x.answer.body.empty()) x.pieces.insert(x.pieces.begin(), std::move(x.answer.body));
    joinPieces(x);
  }
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  x.answer.url = effective ? effective : req.url;
  impl_->giveBack(std::move(owned));
  return classify(rc, x, req, errbuf, accept, tls);
}

namespace {

// Waits at most `ms` for the socket to become readable (data, an alert or
// the end of the connection).
bool waitReadable(curl_socket_t s, long ms) {
  return platform::WaitSocket(static_cast<platform::SocketId>(s), platform::SocketWait::Read, ms);
}

}  // namespace

Error ServiceClient::Probe(const std::string& url, long timeoutSec, long settleMs) {
  const EasyHandle h(curl_easy_init());
  if (!h) return curlError(CURLE_OUT_OF_MEMORY, "", "CONNECT", url);
  Request req;
  req.method = "GET";
  req.url = url;
  req.timeoutSec = timeoutSec;
  Exchange x;
  char errbuf[CURL_ERROR_SIZE] = {};
  const HeaderList headers = configure(impl_.get(), h.get(), req, x, errbuf);
  curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
  t_tls = {};
  CURLcode rc = curl_easy_perform(h.get());
  auto reason = [&] {
    long verifyResult = X509_V_OK;
    curl_easy_getinfo(h.get(), CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    return tlsReason(rc, verifyResult, impl_->identity.get());
  };
  if (rc != CURLE_OK) return curlError(rc, errbuf, "CONNECT", url, reason());
  curl_socket_t s = CURL_SOCKET_BAD;
  curl_easy_getinfo(h.get(), CURLINFO_ACTIVESOCKET, &s);
  if (s == CURL_SOCKET_BAD || !waitReadable(s, settleMs)) return {};  // quiet: the service kept the connection
  char byte;
  std::size_t n = 0;
  rc = curl_easy_recv(h.get(), &byte, 1, &n);
  if (rc == CURLE_AGAIN || (rc == CURLE_OK && n > 0)) return {};
  if (const std::string tls = reason(); !tls.empty()) return curlError(rc, errbuf, "CONNECT", url, tls);
  if (rc == CURLE_OK) {
    return Error::Plain("TLSError", "CONNECT \"" + url + "\": the service closed the connection after the handshake");
  }
  return curlError(rc, errbuf, "CONNECT", url);
}

Error CheckSystemRoots() {
  X509_STORE* store = X509_STORE_new();
  if (!store) return Error::Plain("TLSError", "tls: out of memory");
  Error e = platform::AddSystemRoots(store);
  X509_STORE_free(store);
  return e;
}

std::string LibraryVersion() { return curl_version(); }

}  // namespace kelvora::http
