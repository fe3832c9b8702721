/*
 * Runs every HTTP request on one background thread that drives a libcurl multi handle. `send`
 * queues a Transfer under a mutex and wakes the worker. The worker configures an easy handle for
 * it and keeps it in `running` until libcurl reports it done. `finish` then turns the outcome into
 * an HttpReply for the Transfer's completion, and the Transfer is destroyed afterwards. Each
 * Transfer owns its request, body buffer, header list and error buffer, because libcurl points
 * into them while the transfer runs.
 */
#include "RavoAPI/HttpTransport.h"

#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "RavoAPI/RavoError.h"

namespace ravo {
namespace {

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Both connection and redirect protocols are limited to these, so other URL schemes fail at setup
// or transfer.
constexpr const char* kAllowedProtocols = "http,https";

// libcurl's results as the URL-loading codes that callers classify.
long urlErrorCodeFor(CURLcode code)
{
    switch (code) {
    case CURLE_URL_MALFORMAT: return kURLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return kURLErrorUnsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT: return kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return kURLErrorTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: return kURLErrorNetworkConnectionLost;
    case CURLE_PEER_FAILED_VERIFICATION: return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return kURLErrorSecureConnectionFailed;
    case CURLE_BAD_CONTENT_ENCODING: return kURLErrorCannotDecodeRawData;
    case CURLE_WEIRD_SERVER_REPLY: return kURLErrorBadServerResponse;
    default: return kURLErrorUnknown;
    }
}

struct Transfer {
    HttpRequest request;
    HttpTransport::Completion done;
    EasyHandle easy;
    HeaderList headers;
    std::string body;
    bool tooLarge = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// `maxReplyBytes` is checked against the decoded bytes libcurl delivers, not the compressed bytes
// on the wire. `tooLarge` lets `finish` report the size limit instead of a generic write error.
size_t collectBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer->body.size() + length > transfer->request.settings.maxReplyBytes) {
        transfer->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->body.append(data, length);
    return length;
}

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sets up the easy handle; false when libcurl refused an option.
bool configure(Transfer& t)
{
    CURL* easy = t.easy.get();
    const HttpRequest& r = t.request;
    // This one value bounds the connection phase and also any stretch in which fewer than 1 byte
    // per second moves.
    const long idle = static_cast<long>(r.settings.idleTimeout.count());
    bool ok = true;
    // Once an option fails, `ok` stays false and later calls are skipped by short-circuit, so the
    // first refusal decides the result.
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };

    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, t.errorBuffer);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, collectBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    // An idle time-out: connecting, and no byte moving, each for at most `idle`.
    set(CURLOPT_CONNECTTIMEOUT, idle);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, idle);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.settings.totalTimeout.count()));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!r.settings.caFile.empty())
        set(CURLOPT_CAINFO, r.settings.caFile.c_str());

    curl_slist* list = nullptr;
    bool offeredEncoding = false;
    for (const auto& [name, value] : r.headers) {
        // The name is matched case-insensitively. The value goes to libcurl's decoding option
        // instead of the header list, so replies are decompressed before `collectBody` sees them.
        if (curl_strequal(name.c_str(), "Accept-Encoding")) {
            set(CURLOPT_ACCEPT_ENCODING, value.c_str());
            offeredEncoding = true;
            continue;
        }
        // `curl_slist_append` copies the text, so the temporary string may die at once.
        list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (!offeredEncoding)
        set(CURLOPT_ACCEPT_ENCODING, "");  // whatever libcurl can decode
    // No "Expect: 100-continue" round trip before a body.
    list = curl_slist_append(list, "Expect:");
    // The list is owned by the Transfer, so it outlives the transfer that reads it.
    t.headers.reset(list);
    set(CURLOPT_HTTPHEADER, list);

    if (r.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        // libcurl reads the body from here while the transfer runs; none is an empty body.
        if (!t.request.body)
            t.request.body.emplace();
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body->size()));
        set(CURLOPT_POSTFIELDS, t.request.body->c_str());
        // POSTFIELDS alone would send POST, so PUT and PATCH override only the method name and
        // keep the body.
        if (r.method != "POST")
            set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else {
        set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    return ok;
}

HttpReply finish(Transfer& t, CURLcode result)
{
    HttpReply reply;
    if (result != CURLE_OK) {
        // The size-limit flag takes priority, because libcurl reports a stopped write callback as
        // a write error.
        reply.urlErrorCode = t.tooLarge ? kURLErrorDataLengthExceedsMaximum : urlErrorCodeFor(result);
        reply.errorText = t.errorBuffer[0] ? t.errorBuffer : curl_easy_strerror(result);
        return reply;
    }
    // Status and content type are read only after a complete transfer. The content-type pointer
    // belongs to the handle, so it is copied before the handle goes away.
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    char* contentType = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_TYPE, &contentType);
    reply.status = status;
    reply.contentType = contentType ? contentType : "";
    reply.body = std::move(t.body);
    return reply;
}

}  // namespace

// `incoming` is shared with `send` and guarded by `mutex`. `running` and the multi handle are
// touched only on the worker thread.
struct HttpTransport::Worker {
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::atomic<bool> stopping{false};
    std::unordered_map<CURL*, std::unique_ptr<Transfer>> running;
    std::thread thread;

    // A handle that cannot be created, configured or added completes at once with the
    // unsupported-URL code. `done` runs on the worker thread, and the Transfer is freed on return.
    void start(std::unique_ptr<Transfer> t)
    {
        t->easy.reset(curl_easy_init());
        if (!t->easy || !configure(*t) || curl_multi_add_handle(multi, t->easy.get()) != CURLM_OK) {
            HttpReply reply;
            reply.urlErrorCode = kURLErrorUnsupportedURL;
            reply.errorText = "request could not be set up";
            t->done(std::move(reply));
            return;
        }
        // The key is read before the move, since `t` is empty afterwards.
        CURL* key = t->easy.get();
        running.emplace(key, std::move(t));
    }

    void collectFinished()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            auto it = running.find(message->easy_handle);
            if (it == running.end())
                continue;
            // The Transfer is taken out of `running` and detached from the multi handle before
            // `done` runs, so the completion never sees a handle still in use.
            std::unique_ptr<Transfer> t = std::move(it->second);
            running.erase(it);
            const CURLcode result = message->data.result;
            curl_multi_remove_handle(multi, t->easy.get());
            HttpReply reply = finish(*t, result);
            t->done(std::move(reply));
        }
    }

    void run()
    {
        while (!stopping.load()) {
            // Swapping under the lock keeps the critical section short; setup and `done` callbacks
            // run without holding the mutex.
            std::deque<std::unique_ptr<Transfer>> fresh;
            {
                std::lock_guard lock(mutex);
                fresh.swap(incoming);
            }
            for (auto& t : fresh)
                start(std::move(t));
            int active = 0;
            curl_multi_perform(multi, &active);
            collectFinished();
            // Waits at most one second; `curl_multi_wakeup` from `send` or the destructor ends the
            // wait early.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // On stop, running transfers are detached and freed without calling their completions.
        // Queued ones are dropped along with the Worker.
        for (auto& [easy, t] : running)
            curl_multi_remove_handle(multi, easy);
        running.clear();
    }
};

std::optional<std::string> resolveHttpURL(const std::string& base, std::string_view reference)
{
    struct UrlDeleter {
        void operator()(CURLU* url) const { curl_url_cleanup(url); }
    };
    struct TextDeleter {
        void operator()(char* text) const { curl_free(text); }
    };
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || reference.empty() || curl_url_set(url.get(), CURLUPART_URL, (base + "/").c_str(), 0) != CURLUE_OK
        || curl_url_set(url.get(), CURLUPART_URL, std::string(reference).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* rawScheme = nullptr;
    char* rawText = nullptr;
    const bool ok = curl_url_get(url.get(), CURLUPART_SCHEME, &rawScheme, 0) == CURLUE_OK
                    && curl_url_get(url.get(), CURLUPART_URL, &rawText, 0) == CURLUE_OK;
    // Both texts are wrapped before the check, so whichever one libcurl allocated is freed even
    // when the other call failed.
    std::unique_ptr<char, TextDeleter> scheme(rawScheme), text(rawText);
    if (!ok)
        return std::nullopt;
    const std::string_view s = scheme.get();
    if (s != "http" && s != "https")
        return std::nullopt;
    return std::string(text.get());
}

// A function-local static, so it is created on first use; its destructor joins the worker at
// program exit.
HttpTransport& HttpTransport::shared()
{
    static HttpTransport transport;
    return transport;
}

// Global initialisation runs once per process before the first multi handle is made. The thread
// starts last, after `multi` is set.
HttpTransport::HttpTransport() : worker_(std::make_unique<Worker>())
{
    initialiseLibrary();
    worker_->multi = curl_multi_init();
    // The raw Worker pointer is valid for the thread's whole life, because the destructor joins
    // the thread before `worker_` is released.
    worker_->thread = std::thread([w = worker_.get()] { w->run(); });
}

HttpTransport::~HttpTransport()
{
    // The flag is set before the wake-up, so the loop sees it as soon as the poll returns; the
    // multi handle is cleaned up only after the join.
    worker_->stopping.store(true);
    curl_multi_wakeup(worker_->multi);
    worker_->thread.join();
    curl_multi_cleanup(worker_->multi);
}

// Can be called from any thread. The wake-up interrupts the worker's poll so the new request
// starts without waiting up to a second.
void HttpTransport::send(HttpRequest request, Completion done)
{
    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->done = std::move(done);
    {
        std::lock_guard lock(worker_->mutex);
        worker_->incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(worker_->multi);
}

}  // namespace ravo
