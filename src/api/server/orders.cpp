// Job orders: the JSON of a job or a preview parsed and checked, the engine's options set for
// it, the engine job it names run, and the previews.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "api/server/server.h"
#include "runtime/engine.h"
#include "runtime/options.h"

using namespace kx_server;

namespace {

namespace fs = std::filesystem;

constexpr int kPreviewsAtOnce = 2;
const char kBlendMaskBlur[] = "0.5";             // face_blend's softer mask

const char ERR_JSON[] = "The body is not valid JSON: %s";
const char ERR_NOT_OBJECT[] = "The body must be a JSON object";
const char ERR_FIELD_TYPE[] = "Field '%s' must be %s";
const char ERR_FIELD_MISSING[] = "Field '%s' is required for %s";
const char ERR_FIELD_UNKNOWN[] = "Unknown field '%s' (known: %s)";
const char ERR_COMMAND[] = "Field 'command' must be one of swap, blend, enhance, colorize, upscale, swap-video, frames-video; got '%s'";
const char ERR_KIND[] = "Field '%s' of %s must be %s, but file %s is %s";
const char ERR_OPTION_UNKNOWN[] = "Unknown option '%s' (see GET /api/options)";
const char ERR_PREVIEWS_BUSY[] = "Too many previews at once: try again in a moment";

// parse_order stores the index of the match as the mode, so "colorize" gives 1. Changing the order
// here would change what the engine runs.
const char *const MODE_NAMES[] = {"enhance", "colorize", "upscale"};  // KESTRIX_MODE_* order

// Decides both that a source is required and that reference, sources and map are allowed.
bool takes_source(job_command c) { return c == CMD_SWAP || c == CMD_BLEND || c == CMD_SWAP_VIDEO; }

// The JSON body of a request, or the error to answer.
bool parse_object(const std::string &body, json *out, http_error *err) {
    *out = json::parse(body, nullptr, false);
    // The first parse does not throw but gives no reason either. The body is parsed a second time,
    // with exceptions on, just to get the message for the answer.
    if (out->is_discarded()) {
        json probe;
        try {
            probe = json::parse(body);
        } catch (const json::parse_error &e) {
            *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_JSON, e.what())};
            return false;
        }
    }
    // Valid JSON such as [1] or 3 is refused here, since the code that follows looks fields up by
    // name.
    if (!out->is_object()) {
        *err = {400, KESTRIX_E_ARGUMENT, ERR_NOT_OBJECT};
        return false;
    }
    return true;
}

// A JSON value as an option's text: strings as they are, numbers as written, booleans 1/0.
bool option_text(const json &v, std::string *out) {
    // So 0.5 becomes "0.5", 4 becomes "4" and true becomes "1". Null, arrays and objects have no
    // text form and return false.
    if (v.is_string()) *out = v.get<std::string>();
    else if (v.is_boolean()) *out = v.get<bool>() ? "1" : "0";
    else if (v.is_number_integer()) *out = std::to_string(v.get<long long>());
    else if (v.is_number()) *out = v.dump();
    else return false;
    return true;
}

// The one-frame command of a video command (the preview of a video job).
job_command frame_command(const job_order &order) {
    // The mode picks the command for a frames-video order: mode colorize gives CMD_COLORIZE.
    // Commands that already work on a picture come back unchanged.
    if (order.command == CMD_SWAP_VIDEO) return CMD_SWAP;
    if (order.command == CMD_FRAMES_VIDEO)
        return order.mode == KESTRIX_MODE_ENHANCE ? CMD_ENHANCE : order.mode == KESTRIX_MODE_COLORIZE ? CMD_COLORIZE : CMD_UPSCALE;
    return order.command;
}

// Removes a scratch directory on every path out.
struct scratch_dir {
    std::string path;
    ~scratch_dir() {
        // With an error code, a failed removal is ignored instead of thrown out of a destructor. A
        // directory that was never created is no error either.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};
}  // namespace

// ---- job requests ------------------------------------------------------------------------------

bool kestrix_server::parse_order(const std::string &body, bool preview, job_order *order, http_error *err) {
    // The fields are checked in turn and the first failure ends the parse with `err` set. `order`
    // may then be partly filled, so callers must drop it. A field that is absent leaves the
    // order's own default in place.
    json j;
    if (!parse_object(body, &j, err)) return false;
    // A copy of the whole request, taken before the lookups below can touch `j`; describe returns
    // it with the job.
    order->echo = j;
    static const char *const KNOWN[] = {"command", "source", "target", "input", "mode", "scale", "blend",
                                        "enhance", "options", "reference", "t", "sources", "map"};
    // A misspelt field is an error instead of being ignored, so a client learns that its setting
    // had no effect. A new field must be added to KNOWN and to the list in the message.
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::find_if(std::begin(KNOWN), std::end(KNOWN), [&](const char *k) { return it.key() == k; }) == std::end(KNOWN)) {
            *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_FIELD_UNKNOWN, it.key().substr(0, 40).c_str(),
                                                       "command, source, target, input, mode, scale, blend, enhance, options, reference, t, sources, map")};
            return false;
        }
    // Returns false after filling in the error, so that a check can end with "return bad(...)".
    auto bad = [&](const char *field, const char *what) {
        *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_FIELD_TYPE, field, what)};
        return false;
    };
    if (!j.contains("command")) return bad("command", "one of the job commands (a string)");
    if (!j["command"].is_string()) return bad("command", "a string");
    const std::string command = j["command"].get<std::string>();
    const auto *c = std::find(std::begin(COMMAND_NAMES), std::end(COMMAND_NAMES), command);
    if (c == std::end(COMMAND_NAMES)) {
        *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_COMMAND, command.substr(0, 40).c_str())};
        return false;
    }
    // The position in COMMAND_NAMES is the command's value, so the names must keep the order of
    // the job_command enum.
    order->command = (job_command)(c - std::begin(COMMAND_NAMES));
    const char *cmd = COMMAND_NAMES[order->command];

    // The files: a source photo for the swaps, and the target (or input) picture or video.
    auto file_field = [&](const char *field, std::shared_ptr<stored_file> *out) {
        // Call this for a field that is present: indexing a non-const JSON object adds a missing
        // key as null, and the client would be told of a wrong type instead of a missing field.
        if (!j[field].is_string()) return bad(field, "a file id (a string)");
        *out = find_file(j[field].get<std::string>());
        if (!*out) {
            *err = {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_FILE, j[field].get<std::string>().substr(0, 64).c_str())};
            return false;
        }
        return true;
    };
    auto kind_name = [](const stored_file &f) { return f.info.kind == KX_MEDIA_VIDEO ? "a video" : "an image"; };
    if (takes_source(order->command)) {
        if (!j.contains("source")) {
            *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_FIELD_MISSING, "source", cmd)};
            return false;
        }
        if (!file_field("source", &order->source)) return false;
        // The sources are photos even for the video swap; just the target changes with the
        // command.
        if (order->source->info.kind != KX_MEDIA_IMAGE) {
            *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_KIND, "source", cmd, "an image", order->source->id.c_str(), "a video")};
            return false;
        }
    }
    // When both are given, target is used and input is not looked at. Either name works for each
    // command, and the error below names the one that suits it.
    const char *target_field = j.contains("target") ? "target" : "input";
    if (!j.contains(target_field)) {
        *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_FIELD_MISSING, takes_source(order->command) ? "target" : "input", cmd)};
        return false;
    }
    if (!file_field(target_field, &order->target)) return false;
    const bool wants_video = takes_video(order->command);
    // Compares two yes/no answers, so it catches both mistakes: a picture given to a video command
    // and a video given to a picture command.
    if ((order->target->info.kind == KX_MEDIA_VIDEO) != wants_video) {
        *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_KIND, target_field, cmd, wants_video ? "a video" : "an image",
                                                   order->target->id.c_str(), kind_name(*order->target))};
        return false;
    }

    if (order->command == CMD_FRAMES_VIDEO) {
        if (!j.contains("mode")) {
            *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_FIELD_MISSING, "mode", cmd)};
            return false;
        }
        // A mode that is not a string is treated like an unknown name, so it gets the same error
        // instead of an exception from the conversion.
        const auto *m = j["mode"].is_string() ? std::find(std::begin(MODE_NAMES), std::end(MODE_NAMES), j["mode"].get<std::string>())
                                              : std::end(MODE_NAMES);
        if (m == std::end(MODE_NAMES)) return bad("mode", "one of enhance, colorize, upscale");
        order->mode = (int)(m - std::begin(MODE_NAMES));
    } else if (j.contains("mode")) {
        // Refused instead of ignored, because the other commands fix what is done by their name.
        return bad("mode", "given only with frames-video");
    }
    if (j.contains("scale")) {
        // The type is tested first because reading a string as a number would throw. A value of
        // 2.0 is refused too, as it is not an integer in JSON.
        if (!j["scale"].is_number_integer() || (j["scale"].get<long long>() != 2 && j["scale"].get<long long>() != 4))
            return bad("scale", "2 or 4");
        order->scale = (int)j["scale"].get<long long>();
    }
    if (j.contains("blend")) {
        if (!j["blend"].is_number() || !(j["blend"].get<double>() >= 0 && j["blend"].get<double>() <= 100))
            return bad("blend", "a number in [0, 100] (percent)");
        // Stays a percentage: 50 is stored as 50 and handed to the engine like that.
        order->blend = j["blend"].get<float>();
    }
    if (j.contains("enhance")) {
        if (!j["enhance"].is_boolean()) return bad("enhance", "true or false");
        order->enhance = j["enhance"].get<bool>();
    }
    if (j.contains("t")) {
        if (!j["t"].is_number() || !(j["t"].get<double>() >= 0)) return bad("t", "a number of seconds, 0 or more");
        order->t = j["t"].get<double>();
    }
    // A null reference counts as none, so a client may send the field without filling it in. The
    // same holds for sources and map.
    if (j.contains("reference") && !j["reference"].is_null()) {
        const json &r = j["reference"];
        if (!r.is_object()) return bad("reference", "an object {file, face, distance, t}");
        if (!takes_source(order->command)) return bad("reference", "given only with the swap commands");
        if (!r.contains("file") || !r["file"].is_string()) return bad("reference.file", "a file id (a string)");
        order->reference = find_file(r["file"].get<std::string>());
        if (!order->reference) {
            *err = {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_FILE, r["file"].get<std::string>().substr(0, 64).c_str())};
            return false;
        }
        if (r.contains("face")) {
            // The type check comes first and the value is compared as a long long, so a huge
            // number is refused before the cast to int could cut it.
            if (!r["face"].is_number_integer() || r["face"].get<long long>() < 0 || r["face"].get<long long>() >= KX_MAX_FACES)
                return bad("reference.face", "an integer in [0, 63]");
            order->reference_face = (int)r["face"].get<long long>();
        }
        if (r.contains("distance")) {
            // Zero is refused and 1 is accepted.
            if (!r["distance"].is_number() || !(r["distance"].get<double>() > 0 && r["distance"].get<double>() <= 1))
                return bad("reference.distance", "a number in (0, 1]");
            order->reference_distance = r["distance"].get<float>();
        }
        if (r.contains("t")) {
            if (!r["t"].is_number() || !(r["t"].get<double>() >= 0)) return bad("reference.t", "a number of seconds, 0 or more");
            // Matters when the reference is a video: run_job and post_preview pass it to
            // write_picture to choose the frame.
            order->reference_t = r["t"].get<double>();
        }
    }
    // An uploaded photo by its id, for the sources and the face map; false with the error set.
    auto photo = [&](const json &id, const char *field, std::shared_ptr<stored_file> *out) {
        // Unlike file_field, this takes the value itself, since the ids sit inside arrays, and it
        // insists on a picture.
        if (!id.is_string()) return bad(field, "a file id (a string)");
        *out = find_file(id.get<std::string>());
        if (!*out) {
            *err = {404, KESTRIX_E_NOT_FOUND, formatted(ERR_UNKNOWN_FILE, id.get<std::string>().substr(0, 64).c_str())};
            return false;
        }
        if ((*out)->info.kind != KX_MEDIA_IMAGE) return bad(field, "an image");
        return true;
    };
    constexpr size_t kMaxPhotos = 16;  // sources or map pairs of one job
    if (j.contains("sources") && !j["sources"].is_null()) {
        const json &list = j["sources"];
        // The array test must come first; the size limit also bounds the number of file lookups
        // one request can cause.
        if (!list.is_array() || list.empty() || list.size() > kMaxPhotos) return bad("sources", "an array of 1 to 16 file ids");
        if (!takes_source(order->command)) return bad("sources", "given only with the swap commands");
        for (const json &id : list) {
            std::shared_ptr<stored_file> f;
            if (!photo(id, "sources", &f)) return false;
            // The order of the list is kept, and an id given twice is stored twice.
            order->sources.push_back(f);
        }
    }
    if (j.contains("map") && !j["map"].is_null()) {
        const json &list = j["map"];
        if (!list.is_array() || list.empty() || list.size() > kMaxPhotos)
            return bad("map", "an array of 1 to 16 objects {reference, source}");
        if (!takes_source(order->command)) return bad("map", "given only with the swap commands");
        for (const json &pair : list) {
            // Both keys are checked here because the pair is const, and indexing a const JSON
            // object with a missing key is undefined.
            if (!pair.is_object() || !pair.contains("reference") || !pair.contains("source"))
                return bad("map", "an array of objects {reference, source} (file ids)");
            std::shared_ptr<stored_file> ref, src;
            // The || stops at the first bad id, so the error reported belongs to the reference if
            // both are wrong.
            if (!photo(pair["reference"], "map.reference", &ref) || !photo(pair["source"], "map.source", &src)) return false;
            // Reference first, source second: run_order splits the pairs in that order.
            order->map.emplace_back(ref, src);
        }
    }
    if (j.contains("options")) {
        if (!j["options"].is_object()) return bad("options", "an object of option names and values (GET /api/options)");
        kx_settings scratch;  // checked on a copy: the engine changes only when the job starts
        for (auto it = j["options"].begin(); it != j["options"].end(); ++it) {
            // The index is kept in place of the name, because apply_options matches options by
            // their number.
            const int index = kx_option_find(it.key().c_str());
            if (index < 0) {
                *err = {400, KESTRIX_E_ARGUMENT, formatted(ERR_OPTION_UNKNOWN, it.key().substr(0, 40).c_str())};
                return false;
            }
            std::string text;
            // Converted to text because both kx_option_apply here and the engine's setter later
            // take strings.
            if (!option_text(it.value(), &text)) return bad(it.key().c_str(), "a string, a number or true/false");
            if (kx_option_apply(index, text.c_str(), scratch) != 0) {
                *err = {400, KESTRIX_E_ARGUMENT, kestrix_get_error()};
                return false;
            }
            order->options.emplace_back(index, text);
        }
    }
    // A blend is a swap with the softer mask, whichever way the engine runs it.
    if (order->command == CMD_BLEND) {
        const int blur = kx_option_find("mask-blur");
        // A mask-blur sent by the client is dropped, so a blend ends up with exactly one entry for
        // it, the fixed one added below.
        order->options.erase(std::remove_if(order->options.begin(), order->options.end(),
                                           [&](const auto &o) { return o.first == blur; }),
                            order->options.end());
        order->options.emplace_back(blur, kBlendMaskBlur);
    }
    (void)preview;
    return true;
}

// Sets the engine's options to what `order` asks and the server's start values for the rest;
// the caller holds the options gate. 0 or -1 with the code and text.
int kestrix_server::apply_options(const job_order &order) {
    // Walks all the engine's options, not just those of the order, because the engine keeps what
    // the last job set. If one job changed mask-blur and the next does not mention it, the start
    // value is put back here.
    for (int i = 0; i < kestrix_option_count(); ++i) {
        std::string wanted = baseline[i];
        // The last entry with a matching index wins.
        for (const auto &o : order.options)
            if (o.first == i) wanted = o.second;
        char current[256] = "";
        const char *name = kestrix_option_name(i);
        kestrix_engine_get_option(engine, name, current, sizeof current);
        // Options that already have the wanted text are not set again. A failure leaves the
        // earlier ones changed, which does no lasting harm: the next call compares the whole list
        // again.
        if (wanted != current && kestrix_engine_set_option(engine, name, wanted.c_str()) != 0) return -1;
    }
    return 0;
}

// Runs the engine job of `order` on `target_path` into `output`. The engine's rc.
int kestrix_server::run_order(const job_order &order, const std::string &target_path, const std::string &output,
                             const std::string &reference_path, kestrix_job_params *p) {
    p->enhance = order.enhance;
    // An empty path means no reference, and the parameters keep what kestrix_job_params_init gave
    // them. The pointer is borrowed, so the caller's string must outlive the run.
    if (!reference_path.empty()) {
        p->reference_path = reference_path.c_str();
        p->reference_face = order.reference_face;
        p->reference_distance = order.reference_distance;
    }
    // The photo lists live for the call: the job reads them while it runs.
    std::vector<const char *> sources, references, map_sources;
    // These pointers go into strings owned by the order's files, so the order must not be changed
    // or destroyed before the engine returns.
    for (const auto &f : order.sources) sources.push_back(f->path.c_str());
    for (const auto &m : order.map) {
        references.push_back(m.first->path.c_str());
        map_sources.push_back(m.second->path.c_str());
    }
    if (!sources.empty()) {
        p->source_paths = sources.data();
        p->source_count = (int32_t)sources.size();
    }
    if (!references.empty()) {
        // The two arrays run in parallel: entry i of the references goes with entry i of the
        // sources, and one count serves both.
        p->map_references = references.data();
        p->map_sources = map_sources.data();
        p->map_count = (int32_t)references.size();
    }
    const char *in = target_path.c_str(), *out = output.c_str();
    // Null for the commands that need no source. parse_order has made sure that the three swap
    // commands have one.
    const char *src = order.source ? order.source->path.c_str() : nullptr;
    switch (order.command) {
    case CMD_SWAP:
        return kestrix_swap_file(engine, src, in, out, p);
    case CMD_BLEND:
        return kestrix_blend_file(engine, src, in, out, p);
    case CMD_ENHANCE: return kestrix_enhance_file(engine, in, out, p);
    case CMD_COLORIZE: return kestrix_colorize_file(engine, in, out, order.blend, p);
    case CMD_UPSCALE: return kestrix_upscale_file(engine, in, out, order.scale, order.blend, p);
    case CMD_SWAP_VIDEO: return kestrix_swap_video(engine, src, in, out, p);
    case CMD_FRAMES_VIDEO: return kestrix_process_video(engine, in, out, order.mode, order.scale, order.blend, p);
    }
    return -1;
}

// ---- previews ----------------------------------------------------------------------------------

void kestrix_server::post_preview(const std::string &body, httplib::Response &res) {
    job_order order;
    http_error err;
    if (!parse_order(body, true, &order, &err)) return send_error(res, err);
    // fetch_add returns the count before this request, so 0 and 1 are let in and 2 is refused. A
    // refused request has raised the count as well and must lower it again by hand, since the
    // guard below does not exist yet.
    if (previews.fetch_add(1) >= kPreviewsAtOnce) {
        previews--;
        return send_error(res, {429, KESTRIX_E_LIMIT, ERR_PREVIEWS_BUSY});
    }
    // From here on each return gives the slot back. It is declared before the scratch directory
    // and so destroyed after it: the files are gone by the time another preview may start.
    struct release {
        std::atomic<int> &n;
        ~release() { n--; }
    } hold_slot{previews};
    // Set up before mkdir, so no later return can leave the directory behind.
    scratch_dir scratch{dir + "/preview-" + kx_server_new_id()};
    if (mkdir(scratch.path.c_str(), 0700) != 0) return send_error(res, {500, KESTRIX_E_IO, formatted(ERR_STORE, strerror(errno))});
    std::string target = order.target->path;
    // A video target is reduced to the frame at t, so the engine always gets a picture here and
    // the preview costs one frame, not the whole video.
    if (order.target->info.kind == KX_MEDIA_VIDEO) {
        target = scratch.path + "/frame.png";
        if (!write_picture(*order.target, order.t, target, &err)) return send_error(res, err);
    }
    std::string reference;
    if (order.reference) {
        // The same reduction that run_job makes, but with the picture in the scratch directory.
        reference = order.reference->path;
        if (order.reference->info.kind == KX_MEDIA_VIDEO) {
            reference = scratch.path + "/reference.png";
            if (!write_picture(*order.reference, order.reference_t, reference, &err)) return send_error(res, err);
        }
    }
    job_order one = order;
    // The copy keeps the order's options, scale and blend, so the frame is treated with the
    // settings the video job would use. A swap-video order runs as a plain swap.
    one.command = frame_command(order);
    const std::string output = scratch.path + "/preview.jpg";
    kestrix_job_params p;
    kestrix_job_params_init(&p);
    // The gate is held for the whole run, since no progress callback is set here to release it
    // early. Nothing between acquire and release returns, and a return added there would have to
    // release it first.
    options.acquire();
    int rc = apply_options(one);
    if (rc == 0) rc = run_order(one, target, output, reference, &p);
    options.release();
    // Covers both a refused option and a failed run, as rc carries either result.
    if (rc != 0) return send_error(res, engine_error(422));
    std::ifstream f(output, std::ios::binary);
    // The picture is read into memory because the scratch directory is removed when this method
    // returns.
    std::string jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    res.set_content(jpeg, "image/jpeg");
}
