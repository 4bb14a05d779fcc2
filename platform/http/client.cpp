#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "platform/runtime/huge_pages.hpp"
#include "platform/text/charset.hpp"

namespace brindlepot::http {
namespace {

void global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_ALL); });
    if (rc != CURLE_OK) {
        throw HttpError(ErrorKind::Other, rc,
                        fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(rc)));
    }
}

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = x - 'A' + 'a';
        if (y >= 'A' && y <= 'Z') y = y - 'A' + 'a';
        if (x != y) return false;
    }
    return true;
}

// `s` without the blanks (space, tab) around it.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

ErrorKind classify(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
            return ErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_ABORTED_BY_CALLBACK:
            return ErrorKind::Aborted;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return ErrorKind::Invalid;
        default:
            return ErrorKind::Other;
    }
}

struct Share {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Share*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Share*>(user)->locks[data].unlock();
    }
};

// One easy handle with its own multi handle: the multi lets a stop request wake the transfer at
// once, and keeps the handle's connection cache between requests.
struct Slot {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ~Slot() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

// Every answer head together may take this much; curl's own limit is a little higher, and the
// error it gives then says nothing of what was too large.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;

struct Transfer {
    const Request* request = nullptr;
    std::size_t body_offset = 0;
    std::string producer_error;
    bool producer_failed = false;
    Response* response = nullptr;
    // The answer as it arrives: the status of the latest head, whether a head has begun and
    // whether the final one is complete, and the bytes of all heads so far.
    int status = 0;
    bool head_started = false;
    bool head_done = false;
    std::size_t head_bytes = 0;
    // Why the transfer was ended from here.
    enum class Cut { None, ExcerptFull, BodyTooLarge, HeadTooLarge } cut = Cut::None;
    std::optional<std::uint64_t> declared_length;  // a Content-Length past the answer limit
};

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string& body = t->response->body;
    try {
        if (t->status >= 300) {
            // An error answer is read only as far as its excerpt needs.
            const std::size_t room = kErrorExcerptBytes - std::min(body.size(), kErrorExcerptBytes);
            body.append(data, std::min(len, room));
            if (len <= room) return len;
            t->cut = Transfer::Cut::ExcerptFull;
            return 0;
        }
        if (body.size() + len > t->request->answer_limit.bytes) {
            t->cut = Transfer::Cut::BodyTooLarge;
            return 0;
        }
        body.append(data, len);
    } catch (...) {
        return 0;  // curl reports a write error; no exception may cross into C code
    }
    return len;
}

constexpr std::uint64_t kBodySlack = 64;

// A large body's block gets huge pages only when it spans two of them: a smaller one would mostly
// fault in pages the body never fills.
void advise_huge_pages(char* data, std::size_t size) {
    if (size >= 2 * rt::kHugePage) rt::advise_huge_pages(data, size);
}

// The status code of a status line ("HTTP/1.1 200 OK", "HTTP/2 404"); 0 when it holds none.
int status_of(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    const std::string_view rest = line.substr(space + 1);
    int status = 0;
    auto [end, ec] =
        std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(3, rest.size()), status);
    return ec == std::errc() && end == rest.data() + 3 ? status : 0;
}

// One allocation for the whole body of a success answer (growing a large body by doubling copies
// it and faults in fresh pages several times), with a little slack for parsers that read in padded
// blocks. False when the declared length is past the answer's limit.
bool reserve_body(Transfer& t, std::string_view value) {
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec != std::errc() || end != value.data() + value.size()) return true;
    // An error answer is read only in part; a HEAD answer has no body whatever its length.
    if (t.status >= 300 || t.request->method == "HEAD") return true;
    if (length > t.request->answer_limit.bytes) {
        t.declared_length = length;
        return false;
    }
    std::string& body = t.response->body;
    if (body.empty() && body.capacity() < length + kBodySlack) {
        // A spent buffer too small for this body is dropped, not grown (growing doubles it): the
        // answers of one source tend to differ by a few bytes, so the new one gets an eighth
        // more, for the next answers to fit in.
        std::string().swap(body);
        body.reserve(length + length / 8 + kBodySlack);
        advise_huge_pages(body.data(), body.capacity());
    } else {
        body.reserve(length + kBodySlack);
    }
    return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->head_bytes += size * n;
    if (t->head_bytes > kMaxHeadBytes) {
        t->cut = Transfer::Cut::HeadTooLarge;
        return 0;
    }
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response head (after 100 Continue, say): forget the previous one's headers.
        t->response->headers.clear();
        t->status = status_of(line);
        t->head_started = true;
        t->head_done = false;
        return size * n;
    }
    if (line.empty()) {
        // The blank line that ends a head; an interim (1xx) head is followed by another.
        t->head_done = t->status >= 200;
        return size * n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    try {
        if (ascii_iequal(name, "Content-Length") && !reserve_body(*t, value)) {
            t->cut = Transfer::Cut::BodyTooLarge;
            return 0;
        }
        t->response->headers.emplace_back(std::string(name), std::string(value));
    } catch (...) {
        return 0;
    }
    return size * n;
}

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t cap = size * n;
    if (t->request->producer) {
        try {
            std::size_t got = t->request->producer(std::span<char>(buf, cap));
            return std::min(got, cap);
        } catch (const std::exception& e) {
            t->producer_failed = true;
            t->producer_error = e.what();
        } catch (...) {
            t->producer_failed = true;
            t->producer_error = "unknown error";
        }
        return CURL_READFUNC_ABORT;
    }
    std::string_view body = t->request->body_view.value_or(std::string_view(t->request->body));
    std::size_t left = body.size() - t->body_offset;
    std::size_t take = std::min(left, cap);
    std::memcpy(buf, body.data() + t->body_offset, take);
    t->body_offset += take;
    return take;
}

struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) throw HttpError(ErrorKind::Other, CURLE_OUT_OF_MEMORY, "out of memory");
        list = next;
    }
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Connect:
            return "connect";
        case ErrorKind::Timeout:
            return "timeout";
        case ErrorKind::Aborted:
            return "aborted";
        case ErrorKind::Body:
            return "body";
        case ErrorKind::Invalid:
            return "invalid";
        case ErrorKind::Redirect:
            return "redirect";
        case ErrorKind::TooLarge:
            return "too large";
        case ErrorKind::Other:
            break;
    }
    return "other";
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
    for (char ch : value) {
        auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

namespace {

// The charset parameter of a Content-Type value (`text/html; Charset="ISO-8859-1"`); empty when
// there is none.
std::string_view charset_param(std::string_view content_type) {
    for (auto semi = content_type.find(';'); semi != std::string_view::npos;) {
        content_type.remove_prefix(semi + 1);
        semi = content_type.find(';');
        const std::string_view param = content_type.substr(0, semi);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos ||
            !ascii_iequal(trim_blanks(param.substr(0, eq)), "charset")) {
            continue;
        }
        std::string_view value = trim_blanks(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

}  // namespace

std::string Response::text() const {
    std::string out;
    const auto type = header("Content-Type");
    text::append_decoded(out, body, type ? charset_param(*type) : std::string_view());
    return out;
}

std::optional<std::string_view> Response::coding() const {
    const std::optional<std::string_view> value = header("Content-Encoding");
    if (!value) return std::nullopt;
    // A list names the codings in the order they were applied; one real coding is enough.
    std::string_view rest = *value;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view token = trim_blanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        for (std::string_view coding :
             {"gzip", "x-gzip", "deflate", "br", "zstd", "compress", "x-compress"}) {
            if (ascii_iequal(token, coding)) return trim_blanks(*value);
        }
    }
    return std::nullopt;
}

struct Client::Impl {
    ClientOptions options;
    Share share;
    std::mutex mutex;
    std::vector<std::unique_ptr<Slot>> idle;

    std::unique_ptr<Slot> acquire() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                auto slot = std::move(idle.back());
                idle.pop_back();
                return slot;
            }
        }
        auto slot = std::make_unique<Slot>();
        slot->easy = curl_easy_init();
        slot->multi = curl_multi_init();
        if (!slot->easy || !slot->multi) {
            throw HttpError(ErrorKind::Other, CURLE_FAILED_INIT, "cannot create a curl handle");
        }
        return slot;
    }

    // Back to the pool; a slot the pool has no room for is closed.
    void release(std::unique_ptr<Slot> slot) noexcept {
        try {
            std::lock_guard lock(mutex);
            idle.push_back(std::move(slot));
        } catch (...) {
        }
    }

    // A pooled handle for one request, back in the pool when the request is over, failed or not.
    class Lease {
      public:
        explicit Lease(Impl& impl) : impl_(impl), slot_(impl.acquire()) {}
        ~Lease() { impl_.release(std::move(slot_)); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Slot& slot() { return *slot_; }

      private:
        Impl& impl_;
        std::unique_ptr<Slot> slot_;
    };

    // An answer and, when it is a redirect to be followed, its target (else empty).
    struct Exchange {
        Response response;
        std::string location;
    };

    // Refuses what may not be sent: a method or header name that is no token, a header value
    // with control characters, a URL that cannot be requested.
    void check(const Request& req) const;
    // One request on a pooled handle.
    Exchange exchange(const Request& req, std::stop_token stop);
    Response perform(Slot& slot, const Request& req, std::stop_token stop);
    // Throws when a redirect that may be followed must not be: past max_redirects, or a 307/308
    // that would re-send the body to another origin. `original` names the request in the text.
    void check_redirect(const Request& original, const Request& current, int status,
                        const std::string& location, int followed) const;

    std::string shown_url(std::string_view url) const {
        return options.errors_show_user ? display_url(url) : display_url_without_user(url);
    }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    // libcurl reads no variable for its CA bundle (only the curl tool does); OpenSSL's own names
    // the bundle for the PostgreSQL and MySQL connections, so it does here too.
    if (!options.ca_file) {
        if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) options.ca_file = env;
    }
    impl_->options = std::move(options);
    impl_->share.handle = curl_share_init();
    if (!impl_->share.handle) {
        throw HttpError(ErrorKind::Other, CURLE_FAILED_INIT, "cannot create a curl share handle");
    }
    CURLSH* sh = impl_->share.handle;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, &impl_->share);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
    // Easy handles must go before the share handle they use.
    impl_->idle.clear();
    if (impl_->share.handle) curl_share_cleanup(impl_->share.handle);
}

namespace {

// The handle keeps pointers to the caller's frame (error buffer, transfer state, header list)
// until it is reset or cleaned up; an idle pooled handle must not hold them past one request.
struct Unhook {
    CURL* h;
    ~Unhook() {
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    }
};

// Settings every request shares: the URL, TLS verification, callbacks and timeouts.
void set_common_options(CURL* h, const Request& req, const ClientOptions& options, CURLSH* share,
                        Transfer& t, char* errbuf) {
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // Larger reads of answers: fewer callbacks and wake-ups (a 12 MiB page arrives ~20% sooner).
    // Uploads keep curl's default pull size, which is also the chunk size of a streamed body:
    // receivers take chunks that span several of their reads more slowly (Node took a 31 MiB
    // body in 512 KiB chunks ten times as long as in 64 KiB ones).
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (req.timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    }
    if (req.connect_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(req.connect_timeout.count()));
    }
}

// The method, and the body when there is one.
void set_method_and_body(CURL* h, const Request& req, Transfer& t) {
    const std::size_t fixed_size = req.body_view ? req.body_view->size() : req.body.size();
    const bool has_body = req.producer || fixed_size > 0;
    if (req.method == "GET" && !has_body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD" && !has_body) {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (has_body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        // Upload mode sends the body from the read callback without adding a content type;
        // the custom request keeps the caller's method.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_off_t size = -1;
        if (!req.producer) {
            size = static_cast<curl_off_t>(fixed_size);
        } else if (req.producer_length) {
            size = static_cast<curl_off_t>(*req.producer_length);
        }
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, size);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
}

void add_headers(SlistGuard& headers, const Request& req) {
    for (const auto& hd : req.headers) {
        // curl sends "Name;" as a header with an empty value ("Name:" would remove it).
        headers.add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
    }
    // No 100-continue round trip: bodies are sent at once.
    headers.add("Expect:");
}

[[noreturn]] void throw_multi_error(CURLM* m, CURL* h, CURLMcode mc) {
    curl_multi_remove_handle(m, h);
    throw HttpError(ErrorKind::Other, 0, fmt::format("curl: {}", curl_multi_strerror(mc)));
}

// Drives the transfer until it ends or `stop` is requested (then none); a stop request wakes
// the wait at once.
std::optional<CURLcode> run_transfer(CURLM* m, CURL* h, std::stop_token stop) {
    if (CURLMcode mc = curl_multi_add_handle(m, h); mc != CURLM_OK) {
        throw HttpError(ErrorKind::Other, 0, fmt::format("curl: {}", curl_multi_strerror(mc)));
    }
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    int running = 1;
    while (!stop.stop_requested()) {
        if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK)
            throw_multi_error(m, h, mc);
        if (running == 0) {
            CURLcode result = CURLE_OK;
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
            }
            curl_multi_remove_handle(m, h);
            return result;
        }
        if (CURLMcode mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
            throw_multi_error(m, h, mc);
    }
    curl_multi_remove_handle(m, h);
    return std::nullopt;
}

// "16 MiB", "2 GiB", "100 KiB", "1000 bytes": a size as limits are written.
std::string size_text(std::uint64_t bytes) {
    constexpr std::pair<std::uint64_t, std::string_view> kUnits[] = {
        {std::uint64_t{1} << 30, "GiB"}, {std::uint64_t{1} << 20, "MiB"}, {1024, "KiB"}};
    for (const auto& [unit, name] : kUnits) {
        if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
    }
    return fmt::format("{} bytes", bytes);
}

// Why a request or its answer was too large, or none when the failure is another. curl says "Out
// of memory" both for a request head it will not build and for an answer's header line past its
// limit (newer versions: "too large"), so what had arrived tells which it was.
std::optional<std::string> too_large_text(const Request& req, const Transfer& t, CURLcode code) {
    const AnswerLimit& limit = req.answer_limit;
    switch (t.cut) {
        case Transfer::Cut::BodyTooLarge:
            if (t.declared_length) {
                return fmt::format("the answer is {} bytes long, more than the {} limit of {}",
                                   *t.declared_length, size_text(limit.bytes), limit.what);
            }
            return fmt::format("the answer is larger than the {} limit of {}",
                               size_text(limit.bytes), limit.what);
        case Transfer::Cut::HeadTooLarge:
            return fmt::format("the answer's headers take more than {}", size_text(kMaxHeadBytes));
        case Transfer::Cut::ExcerptFull:
        case Transfer::Cut::None:
            break;
    }
    if (code != CURLE_OUT_OF_MEMORY && static_cast<int>(code) != 100 /* CURLE_TOO_LARGE */) {
        return std::nullopt;
    }
    if (!t.head_started) {
        std::size_t header_bytes = 0;
        for (const auto& h : req.headers) header_bytes += h.name.size() + h.value.size() + 4;
        return fmt::format(
            "the request is too large to send: its URL is {} bytes long and its headers take {} "
            "bytes, more than curl puts in a request head",
            req.url.size(), header_bytes);
    }
    if (!t.head_done) {
        return fmt::format("a header line of the answer is longer than {}, which curl refuses",
                           size_text(CURL_MAX_HTTP_HEADER));
    }
    return std::nullopt;
}

// The error of a failed transfer: the body producer's failure, an abort, a request or answer too
// large, or curl's text with the status and error answer that arrived before it.
HttpError transfer_error(const Request& req, Transfer& t, const char* errbuf, CURLcode code,
                         bool show_user) {
    const std::string where =
        fmt::format(" ({} {})", req.method,
                    show_user ? display_url(req.url) : display_url_without_user(req.url));
    if (t.producer_failed) {
        return HttpError(ErrorKind::Body, code,
                         fmt::format("request body failed: {}{}", t.producer_error, where));
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        return HttpError(ErrorKind::Aborted, code, fmt::format("request aborted{}", where));
    }
    // A body past its limit may be known from the head's Content-Length, before the head ends.
    const int status = t.head_done || t.cut == Transfer::Cut::BodyTooLarge ? t.status : 0;
    if (auto too_large = too_large_text(req, t, code)) {
        // A size limit may be met by a key-bearing URL: never its user-info or query.
        return HttpError(
            ErrorKind::TooLarge, code,
            fmt::format("{} ({} {})", *too_large, req.method, display_url_without_user(req.url)),
            status);
    }
    std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    // Nothing came back: on a fresh connection curl says "Empty reply", on a reused one it tries
    // to resend and says the body cannot be rewound. Either way the server hung up unanswered.
    if (code == CURLE_GOT_NOTHING || code == CURLE_SEND_FAIL_REWIND) {
        msg = "the server closed the connection before answering";
    }
    std::string partial = status >= 300 ? std::move(t.response->body) : std::string();
    return HttpError(classify(code), code, msg + where, status, std::move(partial));
}

}  // namespace

Response Client::Impl::perform(Slot& slot, const Request& req, std::stop_token stop) {
    CURL* h = slot.easy;
    curl_easy_reset(h);
    Response resp;
    if (req.recycle) {
        resp.body = std::move(*req.recycle);
        resp.body.clear();
        req.recycle->clear();
    }
    Transfer t;
    t.request = &req;
    t.response = &resp;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Unhook unhook{h};

    set_common_options(h, req, options, share.handle, t, errbuf);
    set_method_and_body(h, req, t);
    SlistGuard headers;
    add_headers(headers, req);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    const std::optional<CURLcode> result = run_transfer(slot.multi, h, stop);
    const bool show_user = options.errors_show_user;
    if (!result) throw transfer_error(req, t, errbuf, CURLE_ABORTED_BY_CALLBACK, show_user);
    // An error answer cut after its excerpt is an answer; its connection is gone with the rest.
    const bool excerpt = *result == CURLE_WRITE_ERROR && t.cut == Transfer::Cut::ExcerptFull;
    if (*result != CURLE_OK && !excerpt) throw transfer_error(req, t, errbuf, *result, show_user);

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    resp.status = static_cast<int>(status);
    resp.url = req.url;
    return resp;
}

void Client::Impl::check(const Request& req) const {
    if (!valid_header_name(req.method)) {
        throw HttpError(ErrorKind::Invalid, 0, "invalid HTTP method");
    }
    for (const auto& h : req.headers) {
        // Never echo the value: it may be a credential.
        if (!valid_header_name(h.name)) {
            throw HttpError(ErrorKind::Invalid, 0,
                            fmt::format("invalid header name \"{}\"", h.name));
        }
        if (!valid_header_value(h.value)) {
            throw HttpError(
                ErrorKind::Invalid, 0,
                fmt::format("invalid value for header \"{}\": control characters (CR, LF, ...) are "
                            "not allowed",
                            h.name));
        }
    }
    if (auto problem = url_problem(req.url)) {
        throw HttpError(
            ErrorKind::Invalid, CURLE_URL_MALFORMAT,
            fmt::format("invalid URL: {} ({} {})", *problem, req.method, shown_url(req.url)));
    }
}

Client::Impl::Exchange Client::Impl::exchange(const Request& req, std::stop_token stop) {
    Lease lease(*this);
    Exchange out{perform(lease.slot(), req, stop), {}};
    if (options.redirects == RedirectPolicy::Follow && is_redirect(out.response.status)) {
        char* target = nullptr;
        curl_easy_getinfo(lease.slot().easy, CURLINFO_REDIRECT_URL, &target);
        if (target) out.location = target;
    }
    return out;
}

namespace {

bool keeps_body(int status) { return status == 307 || status == 308; }

// Whether the redirect is followed at all; when not, its answer goes back to the caller.
bool may_follow(const Request& current, int status, std::string_view location) {
    // A streamed body cannot be replayed.
    if (keeps_body(status) && current.producer) return false;
    if (!(location.starts_with("http://") || location.starts_with("https://"))) return false;
    // Never from TLS to plain text.
    return !(origin_of(current.url).starts_with("https://") &&
             origin_of(location).starts_with("http://"));
}

bool has_fixed_body(const Request& req) {
    return !req.body.empty() || (req.body_view && !req.body_view->empty());
}

// `current` as the request the redirect asks for: secret headers stay with the first origin; a
// 301/302/303 turns a request with a body into a GET without one.
void redirect(Request& current, int status, std::string location, const std::string& first_origin) {
    if (origin_of(location) != first_origin) {
        std::erase_if(current.headers, [](const Header& h) { return h.secret; });
    }
    if (!keeps_body(status) && current.method != "GET" && current.method != "HEAD") {
        current.method = "GET";
        current.body.clear();
        current.body_view.reset();
        current.producer = nullptr;
        current.producer_length.reset();
        std::erase_if(current.headers, [](const Header& h) {
            return ascii_iequal(h.name, "Content-Type") ||
                   ascii_iequal(h.name, "Content-Encoding") ||
                   ascii_iequal(h.name, "Content-Length");
        });
    }
    current.url = std::move(location);
}

}  // namespace

void Client::Impl::check_redirect(const Request& original, const Request& current, int status,
                                  const std::string& location, int followed) const {
    if (followed >= options.max_redirects) {
        throw HttpError(
            ErrorKind::Other, CURLE_TOO_MANY_REDIRECTS,
            fmt::format("too many redirects ({} {})", original.method, shown_url(original.url)));
    }
    if (keeps_body(status) && has_fixed_body(current) &&
        origin_of(location) != origin_of(original.url)) {
        // The body may carry credentials, like the secret headers that stay home.
        throw HttpError(ErrorKind::Redirect, 0,
                        fmt::format("{} to another origin ({}) not followed: it would re-send "
                                    "the request body there ({} {})",
                                    status_text(status), origin_of(location), original.method,
                                    shown_url(original.url)));
    }
}

Response Client::send(const Request& request, std::stop_token stop) const {
    impl_->check(request);
    const std::string first_origin = origin_of(request.url);
    Request current = request;
    for (int followed = 0;; ++followed) {
        Impl::Exchange answer = impl_->exchange(current, stop);
        const int status = answer.response.status;
        if (answer.location.empty() || !may_follow(current, status, answer.location)) {
            return std::move(answer.response);
        }
        impl_->check_redirect(request, current, status, answer.location, followed);
        redirect(current, status, std::move(answer.location), first_origin);
    }
}

}  // namespace brindlepot::http
