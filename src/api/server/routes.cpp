// The server's HTTP side: the access checks (Host, token, cross-site), the route table and its
// dispatch, the page with the version, models and options endpoints, and the replies.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "api/server/server.h"
#include "internal.h"
#include "runtime/engine.h"
#include "runtime/ort_session.h"

using namespace kx_server;

namespace {

constexpr size_t kMaxJsonBody = 1 << 20;       // a JSON request is small: 1 MiB is plenty
const char kCookie[] = "kestrix_token";

const char ERR_NO_ROUTE[] = "No such endpoint: %s %s";
const char ERR_METHOD[] = "%s is not allowed on %s (allowed: %s)";
const char ERR_HOST[] = "Host '%s' is not this server (requests must name it by its address)";
const char ERR_TOKEN[] = "This server needs its token: open the URL it printed, or send 'Authorization: Bearer <token>'";
const char ERR_CROSS_SITE[] = "Cross-site request refused (Origin '%s')";
const char ERR_CONTENT_TYPE[] = "%s needs a body of type %s (got '%s')";
const char ERR_INTERNAL[] = "Internal error: %s";

const char LINE_REQUEST[] = "[kestrix] server: %s %s %d (%zu bytes)";

}  // namespace

// ---- replies -------------------------------------------------------------------------------------

namespace kx_server {

json error_body(int code, const std::string &text) {
    return {{"error", {{"code", code}, {"name", kestrix_error_name(code)}, {"text", text}}}};
}

std::string formatted(const char *fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf cuts at the end of the buffer, so an overlong text loses its tail instead of
    // overflowing. Several callers shorten what the client sent first (a Host to 100 characters,
    // an unknown path to 200).
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

void send_json(httplib::Response &res, int status, const json &body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response &res, const http_error &e) {
    send_json(res, e.status, error_body(e.code, e.text));
}

// The library's failure just now on this thread, as an HTTP error.
http_error engine_error(int fallback_status) {
    // The code and text belong to the last failure on this thread, so call this before any other
    // library call that could replace them.
    const int code = kestrix_error_code();
    int status = fallback_status;
    // A code named in this chain decides the status by itself; the caller's fallback (422 unless
    // given) stands only for the others.
    if (code == KESTRIX_E_ARGUMENT) status = 400;
    else if (code == KESTRIX_E_LIMIT) status = 413;
    else if (code == KESTRIX_E_FORMAT) status = 415;
    else if (code == KESTRIX_E_STATE || code == KESTRIX_E_MODEL) status = 409;
    else if (code == KESTRIX_E_MEMORY || code == KESTRIX_E_IO || code == KESTRIX_E_INTERNAL) status = 500;
    // A code of 0 is replaced by KESTRIX_E_INTERNAL, so that an error reply always carries a real
    // error code.
    return {status, code ? code : KESTRIX_E_INTERNAL, kestrix_get_error()};
}

bool is_loopback(const std::string &host) {
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return host == "localhost";
}

// The wall clock can jump when the system time is set, so differences of these values do not
// measure a duration reliably.
double now_seconds(void) {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace kx_server

namespace {

// Takes a bare address: brackets and a port make inet_pton fail, so check_access strips them
// first.
bool is_ip_literal(const std::string &host) {
    in_addr a4;
    in6_addr a6;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Equal texts, in a time that does not tell how much of a guess was right.
bool same_secret(const std::string &a, const std::string &b) {
    // The loop indexes both texts by a.size(), so unequal lengths must leave here. This also makes
    // a missing cookie (an empty text) fail against a token that is set.
    if (a.size() != b.size()) return false;
    unsigned diff = 0;
    // Differences are gathered with OR and the loop never ends early, so a wrong first character
    // costs as much time as a wrong last one.
    for (size_t i = 0; i < a.size(); ++i) diff |= (unsigned char)a[i] ^ (unsigned char)b[i];
    return diff == 0;
}

// Walks the header's "name=value" pairs and returns the first value whose name matches, or "" if
// there is none. For "a=1; kestrix_token=abc" the second pair starts at 5 and ends at 22; less the
// 14 characters of "kestrix_token=", 3 remain: "abc".
std::string cookie_value(const httplib::Request &req, const char *name) {
    const std::string cookies = req.get_header_value("Cookie");
    const std::string key = std::string(name) + "=";
    size_t pos = 0;
    while (pos < cookies.size()) {
        size_t end = cookies.find(';', pos);
        if (end == std::string::npos) end = cookies.size();
        size_t start = cookies.find_first_not_of(' ', pos);
        // The key includes its "=" and is compared at the pair's start, so a cookie whose name
        // merely begins or ends with the wanted name does not match. start < end guards against a
        // blank pair, where the first non-space lies in a later one.
        if (start != std::string::npos && start < end && cookies.compare(start, key.size(), key) == 0)
            return cookies.substr(start + key.size(), end - start - key.size());
        // Steps past the ';'. After the last pair this is one beyond the size, which ends the
        // loop.
        pos = end + 1;
    }
    return "";
}

// The media type of a Content-Type header, lower case, without parameters.
std::string media_type(const httplib::Request &req) {
    std::string t = req.get_header_value("Content-Type");
    // "Application/JSON ; charset=utf-8" is cut to "Application/JSON ", trimmed and lowered to
    // "application/json", so check_access can compare plain texts. Without a ';' find gives npos
    // and the whole header is kept.
    t = t.substr(0, t.find(';'));
    while (!t.empty() && t.back() == ' ') t.pop_back();
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return t;
}

// The JSON body of a POST, bounded.
bool read_body(const httplib::ContentReader *reader, std::string *body, http_error *err) {
    // Without a reader there is no body to take: this succeeds and leaves the text as it was.
    if (!reader) return true;
    bool over = false;
    const bool ok = (*reader)([&](const char *data, size_t len) {
        // Checked before the append, so the text in memory never grows past the limit. Exactly
        // 1048576 bytes still pass; returning false makes httplib stop reading.
        if (body->size() + len > kMaxJsonBody) {
            over = true;
            return false;
        }
        body->append(data, len);
        return true;
    });
    // A read that fails for another reason ends the same way, so a caller never sees a partial
    // body as a success.
    over = over || !ok;
    // The rest of the refused body is still unread. On a connection kept open, those bytes would
    // be taken for the start of the next request.
    if (over) close_after_response();
    if (over) *err = {413, KESTRIX_E_LIMIT, formatted(ERR_BODY_LARGE, (long long)kMaxJsonBody)};
    return !over;
}
}  // namespace

// ---- access: Host, token, cross-site --------------------------------------------------------------

httplib::Server::HandlerResponse kestrix_server::check_access(const httplib::Request &req, httplib::Response &res) {
    // httplib runs this check before it picks a handler. Handled ends the request with what is in
    // `res`, Unhandled lets it go on to dispatch, so each refusal must fill in the reply and
    // return at once.
    auto refuse = [&](int status, int code, const std::string &text) {
        send_error(res, {status, code, text});
        close_after_response();  // the body, if any, is never read
        return httplib::Server::HandlerResponse::Handled;
    };
    // DNS rebinding: a page of another site reaching this port through its own name.
    std::string host = req.get_header_value("Host");
    // Reduces Host to the form allowed_hosts holds: "[::1]:8080" becomes "::1" and
    // "localhost:8080" becomes "localhost". A text with several colons and no bracket is a bare
    // IPv6 address and stays whole, as its first colon does not start a port.
    std::string name = host;
    if (!name.empty() && name[0] == '[') name = name.substr(1, name.find(']') - 1);
    else if (name.find(':') != std::string::npos && name.find(':') == name.rfind(':')) name = name.substr(0, name.find(':'));
    // A rebinding page has to send its own site's name, which is not in the list. On a server open
    // to the network, numeric addresses pass too: the machine may be reached by an address start()
    // did not list, and an address needs no DNS.
    const bool host_ok = std::find(allowed_hosts.begin(), allowed_hosts.end(), name) != allowed_hosts.end() ||
                         (!is_loopback(this->host) && is_ip_literal(name));
    if (!host_ok) return refuse(421, KESTRIX_E_ARGUMENT, formatted(ERR_HOST, host.substr(0, 100).c_str()));
    // A request of another site's page (a browser names the page's origin).
    const std::string origin = req.get_header_value("Origin");
    // The comparison keeps the port, so a page served from another port of this machine is refused
    // as well, and so is the origin "null". No Origin at all passes, since plain navigation and
    // non-browser clients send none.
    if (!origin.empty() && origin != "http://" + host)
        return refuse(403, KESTRIX_E_ARGUMENT, formatted(ERR_CROSS_SITE, origin.substr(0, 100).c_str()));

    const std::string bearer = req.get_header_value("Authorization");
    // rfind with position 0 is a prefix test, and 7 is the length of "Bearer ". With no token set
    // this stays false, so the body type check below still applies to such a server.
    const bool header_token = !token.empty() && bearer.rfind("Bearer ", 0) == 0 && same_secret(bearer.substr(7), token);
    if (need_token && !header_token) {
        // Images and event streams that a page loads cannot carry an Authorization header, so the
        // cookie stands in for it.
        const bool cookie_ok = same_secret(cookie_value(req, kCookie), token);
        const bool query_ok = req.has_param("token") && same_secret(req.get_param_value("token"), token);
        if (!cookie_ok && !query_ok) return refuse(401, KESTRIX_E_ARGUMENT, ERR_TOKEN);
        if (query_ok) {
            // Once in the URL, then in a cookie that page scripts cannot read.
            res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
            // Opening the page with the token in its address answers with a redirect to the bare
            // "/", which takes the token out of the address bar. Other requests with a valid query
            // token go on and just gain the cookie.
            if (req.method == "GET" && req.path == "/") {
                res.set_redirect("/", 303);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
    }
    // State changes from a cross-site form carry a "simple" body type and no token header;
    // JSON and raw uploads need a preflight that this server never answers.
    if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") && !header_token) {
        // A bearer header skips this check because a browser sends one across sites only after a
        // preflight. A cookie or query token does not skip it.
        const std::string type = media_type(req);
        const bool upload = req.path == "/api/files";
        const char *wanted = upload ? "application/octet-stream" : "application/json";
        if (type != wanted)
            return refuse(415, KESTRIX_E_ARGUMENT, formatted(ERR_CONTENT_TYPE, req.path.c_str(), wanted, type.substr(0, 60).c_str()));
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

// Tries the routes in the order they were added and runs the first whose pattern matches the whole
// path and whose method fits. Routes that match by path alone are noted in `allowed`, which
// decides at the end between 405 and 404.
void kestrix_server::dispatch(const httplib::Request &req, httplib::Response &res, const httplib::ContentReader *reader) {
    std::string allowed;
    for (const route &r : routes) {
        std::smatch m;
        if (!std::regex_match(req.path, m, r.pattern)) continue;
        // HEAD is served by the GET route of the same path, so the table needs no rows for it.
        if (req.method != r.method && !(req.method == "HEAD" && strcmp(r.method, "GET") == 0)) {
            // Each method is listed once, in table order: a PUT on /api/files yields "POST, GET".
            if (allowed.find(r.method) == std::string::npos) allowed += (allowed.empty() ? "" : ", ") + std::string(r.method);
            continue;
        }
        // The captures in `m` point into req.path, so a handler that needs an id after it returns
        // must keep a copy of the text.
        r.fn(req, res, m, reader);
        return;
    }
    if (reader) {  // a body nobody takes is read and dropped, so the connection stays in step
        size_t n = 0;
        (*reader)([&](const char *, size_t len) { return (n += len) <= kMaxJsonBody; });
    }
    // The path exists but not with this method; HTTP requires the Allow header on a 405.
    if (!allowed.empty()) {
        res.set_header("Allow", allowed);
        send_error(res, {405, KESTRIX_E_ARGUMENT, formatted(ERR_METHOD, req.method.c_str(), req.path.c_str(), allowed.c_str())});
        return;
    }
    send_error(res, {404, KESTRIX_E_NOT_FOUND, formatted(ERR_NO_ROUTE, req.method.c_str(), req.path.substr(0, 200).c_str())});
}

// start() calls this before the listener thread exists. The hooks and `routes` are read by the
// connection threads without a lock, so nothing may be added once the server listens.
void kestrix_server::install_routes(void) {
    // "no-referrer" also keeps a token in the page's address out of the Referer header of later
    // requests.
    http->set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"},
                               {"Cache-Control", "no-store"}, {"X-Frame-Options", "DENY"}});
    http->set_pre_routing_handler([this](const httplib::Request &q, httplib::Response &r) { return check_access(q, r); });
    http->set_error_handler([](const httplib::Request &q, httplib::Response &r) {
        // A reply with a body already has its own error text from send_error. What is left are
        // refusals httplib made itself, which get the same JSON shape here.
        if (!r.body.empty() || r.status == 303) return;
        const int code = r.status == 413 ? KESTRIX_E_LIMIT : r.status == 404 ? KESTRIX_E_NOT_FOUND : KESTRIX_E_ARGUMENT;
        const char *text = r.status == 413 ? "The body is larger than this server takes"
                         : r.status == 414 ? "The request's address is too long"
                         : r.status == 416 ? "The range is outside the file"
                         : r.status == 404 ? "Not found"
                                           : "Bad request";
        (void)q;
        send_json(r, r.status, error_body(code, text));
    });
    http->set_exception_handler([](const httplib::Request &, httplib::Response &r, std::exception_ptr ep) {
        // Stays "unknown" when what was thrown is not a std::exception, which has no text to take.
        std::string what = "unknown";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
        }
        send_json(r, 500, error_body(KESTRIX_E_INTERNAL, formatted(ERR_INTERNAL, what.c_str())));
    });
    http->set_logger([](const httplib::Request &q, const httplib::Response &r) {
        // q.path is without the query string, so a "?token=" does not reach this line. The size is
        // that of the body held in memory; a streamed reply shows 0.
        kx_log(KESTRIX_LOG_INFO, LINE_REQUEST, q.method.c_str(), q.path.c_str(), r.status, r.body.size());
    });
    auto plain = [this](const httplib::Request &q, httplib::Response &r) { dispatch(q, r, nullptr); };
    // This handler form leaves the body unread until the route asks for it, so an upload is not
    // first gathered in memory.
    auto with_body = [this](const httplib::Request &q, httplib::Response &r, const httplib::ContentReader &c) {
        dispatch(q, r, &c);
    };
    // httplib gets one catch-all per method and the real matching happens in dispatch. With the
    // patterns registered here directly, a wrong method could not be told from an unknown path.
    http->Get(".*", plain);
    http->Delete(".*", plain);
    http->Options(".*", plain);
    http->Post(".*", with_body);
    http->Put(".*", with_body);
    http->Patch(".*", with_body);

    // An id stays within one path segment, so "/api/files/x/faces" cannot match the plain file
    // route whatever the order. An empty id does match and reaches the handler as "".
    const std::string ID = "([^/]*)";
    add("GET", "/", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { get_page(q, r); });
    add("GET", "/api/version", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { get_version(r); });
    add("GET", "/api/models", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { get_models(r); });
    add("GET", "/api/options", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { get_options(r); });
    // The reader can be dereferenced because POST requests come only through with_body, which
    // always passes one.
    add("POST", "/api/files", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &, const httplib::ContentReader *c) { post_file(q, r, *c); }, true);
    add("GET", "/api/files", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { list_files(r); });
    add("GET", "/api/files/" + ID, [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_file(r, m[1]); });
    add("DELETE", "/api/files/" + ID, [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { delete_file(r, m[1]); });
    add("GET", "/api/files/" + ID + "/faces", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_faces(q, r, m[1]); });
    // At most three digits means stoi gets 0 to 999 and can neither overflow nor fail;
    // "/faces/7.jpg" asks for face 7, and a longer number is a 404.
    add("GET", "/api/files/" + ID + "/faces/([0-9]{1,3})\\.jpg", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_thumbnail(q, r, m[1], std::stoi(m[2])); });
    add("GET", "/api/files/" + ID + "/frame", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_frame(q, r, m[1]); });
    add("POST", "/api/preview", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *c) {
        std::string body;
        http_error err;
        // The body is complete before post_preview sees it; if it is refused, the error is the
        // whole reply.
        if (!read_body(c, &body, &err)) return send_error(r, err);
        post_preview(body, r);
    });
    add("POST", "/api/jobs", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *c) {
        std::string body;
        http_error err;
        if (!read_body(c, &body, &err)) return send_error(r, err);
        post_job(body, r);
    });
    add("GET", "/api/jobs", [this](const httplib::Request &, httplib::Response &r, const std::smatch &, const httplib::ContentReader *) { list_jobs(r); });
    add("GET", "/api/jobs/" + ID, [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_job(r, m[1]); });
    add("DELETE", "/api/jobs/" + ID, [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { delete_job(r, m[1]); });
    add("GET", "/api/jobs/" + ID + "/events", [this](const httplib::Request &, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_events(r, m[1]); });
    add("GET", "/api/jobs/" + ID + "/result", [this](const httplib::Request &q, httplib::Response &r, const std::smatch &m, const httplib::ContentReader *) { get_result(q, r, m[1]); });
}

// ---- page, version, models, options ------------------------------------------------------------------

namespace {
#include "server_page.inc"  // kPage: src/api/page/index.html, embedded by the build
}  // namespace

void kestrix_server::get_page(const httplib::Request &, httplib::Response &res) {
    // Everything is denied first, then only what the single embedded page uses is opened: inline
    // script and style, pictures and media from this server or from blobs, and requests back to
    // this server.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src 'self' blob: data:; "
                   "media-src 'self' blob:; connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'");
    // The length comes from the array itself, so the page needs no terminating zero and may
    // contain one.
    res.set_content(reinterpret_cast<const char *>(kPage), sizeof kPage, "text/html; charset=utf-8");
}

// `params` was completed by start(), so these are the limits in force and not the zeros a caller
// may have passed.
void kestrix_server::get_version(httplib::Response &res) {
    send_json(res, 200,
              {{"version", kestrix_version()},
               {"version_number", kestrix_version_number()},
               {"runtime", kestrix_runtime_version()},
               {"limits",
                {{"jobs", params.jobs},
                 {"queue", params.queue},
                 {"max_upload", params.max_upload},
                 {"max_stored", params.max_stored},
                 {"max_pixels", params.max_pixels}}}});
}

void kestrix_server::get_models(httplib::Response &res) {
    struct row {
        const char *module;
        const char *option;  // the option naming the file, or null
        const char *name;
    };
    // The detector and upscaler rows are fixed variants, told apart by `name`. The swapper and
    // enhancer rows follow the engine's option, so only the file chosen at the moment is listed.
    static const row ROWS[] = {{"detector", nullptr, "scrfd"}, {"detector", nullptr, "yoloface"},
                               {"detector", nullptr, "yunet"}, {"landmarker", nullptr, nullptr},
                               {"recognizer", nullptr, nullptr}, {"swapper", "swapper", nullptr},
                               {"enhancer", "enhancer", nullptr}, {"occluder", nullptr, nullptr},
                               {"parser", nullptr, nullptr},   {"colorizer", nullptr, nullptr},
                               {"upscaler", nullptr, "2"},     {"upscaler", nullptr, "4"}};
    const std::string dir = core->model_dir;
    json list = json::array();
    std::map<std::string, bool> have;
    for (const row &r : ROWS) {
        char name[128] = "";
        if (r.option) kestrix_engine_get_option(engine, r.option, name, sizeof name);
        const char *file = kestrix_model_file(r.module, r.option ? name : r.name);
        // A name that maps to no model file gives no row, and it leaves that module counted as
        // missing below.
        if (!file) continue;
        const std::string path = dir + "/" + file;
        const bool present = access(path.c_str(), R_OK) == 0;
        json entry = {{"module", r.module}, {"file", file}, {"present", present}};
        if (r.option || r.name) entry["name"] = r.option ? name : r.name;
        if (present) {
            // An unreadable description does not fail the request: the entry keeps "present" and
            // carries the library's text as "info_error".
            std::vector<char> info(4096);
            if (kestrix_model_info(path.c_str(), info.data(), info.size()) >= 0) entry["info"] = info.data();
            else entry["info_error"] = kestrix_get_error();
        }
        // The two upscaler files serve different scales, so they count separately as "upscaler2"
        // and "upscaler4". Rows of other modules share a key, so one detector out of three is
        // enough.
        const std::string key = r.module == std::string("upscaler") ? std::string("upscaler") + r.name : r.module;
        have[key] = have[key] || present;
        list.push_back(entry);
    }
    // A command is offered when each module it is tied to here has a readable file. Landmarker,
    // occluder and parser are listed but hold no command back, and "frames-video" depends on none.
    const bool faces = have["detector"];
    const bool swap = faces && have["recognizer"] && have["swapper"];
    json commands = {{"swap", swap}, {"blend", swap}, {"swap-video", swap},
                     {"enhance", faces && have["enhancer"]}, {"colorize", have["colorizer"]},
                     {"upscale", have["upscaler2"] || have["upscaler4"]}, {"frames-video", true}};
    send_json(res, 200, {{"model_dir", dir}, {"models", list}, {"commands", commands},
                         {"scales", {{"2", have["upscaler2"]}, {"4", have["upscaler4"]}}}});
}

void kestrix_server::get_options(httplib::Response &res) {
    json list = json::array();
    for (int i = 0; i < kestrix_option_count(); ++i) {
        const kestrix_option *o = kestrix_option_at(i);
        char value[256] = "";
        kestrix_engine_get_option(engine, o->name, value, sizeof value);
        // "default" is the value at server start, since a job may have changed the engine's own
        // for a while; "library_default" is the library's. baseline[i] fits because start() filled
        // it in the same index order.
        list.push_back({{"name", o->name}, {"type", o->type}, {"allowed", o->allowed},
                        {"default", baseline[i]}, {"help", o->help}, {"library_default", o->default_value}});
    }
    send_json(res, 200, {{"options", list}});
}
