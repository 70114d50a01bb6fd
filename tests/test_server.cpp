// The HTTP server from a client, as a program that drives it would: every endpoint, a job's
// life, a cancel in the middle of a video job, events, ranges, a table of bad requests, the
// access checks of a non-loopback bind, and start and stop of face_start_server. The engine is
// the demo model set (its detector finds one face in a detailed picture; its swapper mixes the
// source face in); clips are made with the ffmpeg program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "test_util.h"
#include "video_probe.h"

namespace {

using json = nlohmann::json;
using kxt::TempDir;

#ifndef KX_DEMO_MODEL_DIR  // built with the program (KESTRIX_BUILD_TOOLS)
#define KX_DEMO_MODEL_DIR ""
#endif
const std::string kDemo = KX_DEMO_MODEL_DIR;
// GTEST_SKIP returns from the function it expands in, so this belongs straight in a test body or
// in SetUp. Skipping in SetUp also skips the test body, but TearDown still runs, and finds both
// fixture pointers null.
#define KXT_REQUIRE_DEMO() \
    do { if (kDemo.empty()) GTEST_SKIP() << "demo models are built with the program"; } while (0)

// A detailed picture that the demo detector finds a face in, as file bytes.
std::string picture_bytes(const TempDir &dir, const std::string &name, int w, int h, int seed) {
    // The pixels depend on the position, the channel and the seed and on nothing random, so the
    // same arguments draw the same picture again. For x=3, y=2, seed 3 and channel 1 the value is
    // (3*2 + 2*3) ^ (3*2) = 12 ^ 6 = 10.
    kxt::Image im = kxt::make_image(w, h, [&](int x, int y, int c) { return ((x * (c + 1) + y * seed) ^ (x * y)) & 255; });
    // The file stays in `dir` after its bytes are returned. Tests that upload the bytes later pass
    // this same path to kestrix_swap_file, so both runs start from identical input.
    const std::string path = dir / name;
    EXPECT_EQ(kx_image_save(im.get(), path.c_str()), 0);
    return kxt::read_file(path);
}

// A PNG whose header declares `w` x `h` pixels and holds nothing else worth decoding.
std::string png_header(uint32_t w, uint32_t h) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    auto be32 = [&](uint32_t v) {
        // Most significant byte first, as PNG stores its integers: 30000 is 0x7530 and goes out as
        // 00 00 75 30.
        for (int i = 3; i >= 0; --i) s += (char)((v >> (8 * i)) & 255);
    };
    // The chunk length counts the data alone, without the tag and the CRC: two 4-byte sizes and
    // the five bytes below, 13.
    be32(13);
    s += "IHDR";
    be32(w);
    be32(h);
    // The length is given because the literal holds zero bytes; without it the string would end at
    // the first of them, after two bytes.
    s += std::string("\x08\x02\x00\x00\x00", 5);
    be32(0);  // a wrong CRC: the size is refused before it matters
    return s;
}

// Does not throw: no answer gives a null value, and a malformed body gives a discarded one because
// exceptions are switched off in the parse call. It is up to the caller to check what came back.
json parse(const httplib::Result &r) {
    if (!r) return json();
    return json::parse(r->body, nullptr, false);
}

// One server on a fresh engine of the demo models, with a client.
class Server : public ::testing::Test {
protected:
    void SetUp() override {
        KXT_REQUIRE_DEMO();
        // The log callback belongs to the process, not to an engine or a server, so it is set
        // before either exists and cleared again in TearDown.
        kestrix_set_log_callback([](int, const char *, void *) {}, nullptr);
    }
    void TearDown() override {
        // The server goes first because it was started on this engine and may still be using it.
        // Both pointers are null here when the test was skipped or worked on the default engine
        // instead.
        kestrix_server_stop(server);
        kestrix_engine_free(engine);
        kestrix_set_log_callback(nullptr, nullptr);
    }

    // Called by the tests rather than by SetUp, so that each can pass its own parameters. A second
    // call keeps the engine and makes a new server and client, which lets a test restart with
    // other settings. A failed ASSERT in here returns from this method only, not from the test
    // that called it.
    void start(kestrix_server_params p = defaults()) {
        if (!engine) engine = kestrix_engine_new(kDemo.c_str(), nullptr);
        ASSERT_NE(engine, nullptr) << kestrix_get_error();
        server = kestrix_server_start(engine, &p);
        ASSERT_NE(server, nullptr) << kestrix_get_error();
        // The port is read back from the server, since the parameters ask for port 0. The loopback
        // address also reaches a server bound to every interface.
        client.reset(new httplib::Client("127.0.0.1", kestrix_server_port(server)));
        client->set_read_timeout(30, 0);
        // The header is set only for a token given in the parameters. One that the server
        // generates itself is not picked up here, so the token test can send requests without it.
        if (p.token) client->set_bearer_token_auth(p.token);
    }
    static kestrix_server_params defaults() {
        kestrix_server_params p;
        kestrix_server_params_init(&p);
        // Port 0 lets the system choose a free port, so servers of tests running side by side do
        // not collide.
        p.port = 0;
        return p;
    }

    // The body is the raw file and the name travels in the query. The name is pasted in as it is,
    // so keep it to characters that need no escaping in a URL.
    json upload(const std::string &bytes, const std::string &name = "x") {
        auto r = client->Post(("/api/files?name=" + name).c_str(), bytes, "application/octet-stream");
        EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
        return parse(r);
    }
    // `want` may be an error status as well: the parsed body is returned either way, so a caller
    // can look into the error object of a refused request. A mismatch is reported but does not
    // stop the test.
    json post(const std::string &path, const json &body, int want) {
        auto r = client->Post(path.c_str(), body.dump(), "application/json");
        EXPECT_TRUE(r && r->status == want) << path << ": " << (r ? std::to_string(r->status) + " " + r->body : "no answer");
        return parse(r);
    }
    json get(const std::string &path) {
        auto r = client->Get(path.c_str());
        EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
        return parse(r);
    }
    // Polls the job until it ends (or the time runs out).
    json wait_end(const std::string &id, double seconds = 60) {
        // The loop asks at least once, even with no time left. When the time runs out it returns
        // the last answer, still queued or running, so the caller's check of the final state fails
        // and shows the job.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        json j;
        do {
            j = get("/api/jobs/" + id);
            if (j["state"] != "queued" && j["state"] != "running") return j;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < until);
        return j;
    }
    // Waits until the job has done at least `frames` frames, or has ended. Callers that need it
    // still running must check the state, because a job that finished or failed early comes back
    // in the same way. The limit is 3000 polls 5 ms apart, so at least 15 seconds.
    json wait_frames(const std::string &id, int64_t frames) {
        json j;
        for (int i = 0; i < 3000; ++i) {
            j = get("/api/jobs/" + id);
            // A queued job is not looked at further, so its counter plays no part until it has
            // started.
            if (j["state"] != "queued" && (j["done"].get<int64_t>() >= frames || j["state"] != "running")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return j;
    }

    // The fixture owns both pointers and frees them in TearDown. A test that stops the server
    // itself must set `server` to null, or it would be stopped a second time.
    kestrix_engine *engine = nullptr;
    kestrix_server *server = nullptr;
    std::unique_ptr<httplib::Client> client;
    // googletest builds a new fixture object for every test, so the pictures and clips of one test
    // are not seen by the next.
    TempDir dir;
};

// Follows one swap from upload to deletion, using what each answer returns (ids, thumbnail and
// result URLs) for the next request, as a page would. Later steps depend on earlier ones, so
// missing answers that would make the rest meaningless are ASSERTs and the others EXPECTs.
TEST_F(Server, EndpointsAndTheLifeOfASwapJob) {
    start();
    json v = get("/api/version");
    EXPECT_EQ(v["version"], kestrix_version());
    EXPECT_EQ(v["version_number"], KESTRIX_VERSION_NUMBER);
    json models = get("/api/models");
    EXPECT_EQ(models["model_dir"], kDemo);
    EXPECT_EQ(models["commands"]["swap"], true);
    json options = get("/api/options");
    ASSERT_EQ((int)options["options"].size(), kestrix_option_count());
    EXPECT_EQ(options["options"][0]["name"], kestrix_option_name(0));
    EXPECT_FALSE(options["options"][0]["help"].get<std::string>().empty());

    auto page = client->Get("/");
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("<title>kestrix</title>"), std::string::npos);
    EXPECT_EQ(page->body.find("http"), std::string::npos) << "the page names no other site";
    EXPECT_TRUE(page->has_header("Content-Security-Policy"));

    json src = upload(picture_bytes(dir, "a.png", 320, 240, 3), "face.png");
    json tgt = upload(picture_bytes(dir, "b.jpg", 400, 300, 7), "group.jpg");
    EXPECT_EQ(src["kind"], "image");
    EXPECT_EQ(tgt["width"], 400);
    EXPECT_EQ(tgt["height"], 300);
    EXPECT_EQ(tgt["name"], "group.jpg");
    // No character outside the lower-case hex digits, and 32 of them in all, which makes room for
    // 128 bits.
    EXPECT_EQ(src["id"].get<std::string>().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(src["id"].get<std::string>().size(), 32u);

    json faces = get("/api/files/" + tgt["id"].get<std::string>() + "/faces");
    ASSERT_GE(faces["faces"].size(), 1u);
    EXPECT_EQ(faces["faces"][0]["box"].size(), 4u);
    EXPECT_EQ(faces["faces"][0]["kps"].size(), 5u);
    auto thumb = client->Get(faces["faces"][0]["thumbnail"].get<std::string>().c_str());
    ASSERT_TRUE(thumb && thumb->status == 200);
    EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
    // A JPEG file starts with the bytes FF D8, so this checks the picture itself and not just the
    // declared type.
    EXPECT_EQ(thumb->body.substr(0, 2), "\xFF\xD8");
    auto frame = client->Get(("/api/files/" + tgt["id"].get<std::string>() + "/frame").c_str());
    ASSERT_TRUE(frame && frame->status == 200);
    EXPECT_EQ(frame->get_header_value("Content-Type"), "image/jpeg");

    // One body serves both the preview and the job, so the two are asked for exactly the same
    // swap.
    const json body = {{"command", "swap"}, {"source", src["id"]}, {"target", tgt["id"]}};
    auto preview = client->Post("/api/preview", body.dump(), "application/json");
    ASSERT_TRUE(preview && preview->status == 200) << (preview ? preview->body : "");
    EXPECT_EQ(preview->get_header_value("Content-Type"), "image/jpeg");

    json job = post("/api/jobs", body, 202);
    // Either state is right: the worker may have taken the job before the answer was written.
    EXPECT_TRUE(job["state"] == "queued" || job["state"] == "running");
    json end = wait_end(job["id"]);
    EXPECT_EQ(end["state"], "done") << end.dump();
    // For a still picture the counter counts the one picture, where a video job counts frames.
    EXPECT_EQ(end["done"], 1);
    ASSERT_TRUE(end["result"].is_object());
    EXPECT_EQ(end["result"]["type"], "image/jpeg");  // the target was a JPEG
    auto result = client->Get(end["result"]["url"].get<std::string>().c_str());
    ASSERT_TRUE(result && result->status == 200);
    EXPECT_NE(result->get_header_value("Content-Disposition").find(end["result"]["name"].get<std::string>()), std::string::npos);

    // The same job through the engine gives the same file: the server adds nothing of its own.
    const std::string direct = dir / "direct.jpg";
    // Runs on the same engine after the job has ended, from the files that picture_bytes left
    // behind. The null job record stands for a request without options, so a byte-for-byte match
    // also shows that the server does not change the defaults.
    ASSERT_EQ(kestrix_swap_file(engine, (dir / "a.png").c_str(), (dir / "b.jpg").c_str(), direct.c_str(), nullptr), 0);
    EXPECT_EQ(result->body, kxt::read_file(direct));
    // The preview is that job on that frame too.
    EXPECT_GT(preview->body.size(), 1000u);

    json list = get("/api/jobs");
    ASSERT_EQ(list["jobs"].size(), 1u);
    EXPECT_EQ(list["jobs"][0]["id"], job["id"]);
    // A finished job is removed with its result; its file goes too.
    auto del = client->Delete(("/api/jobs/" + job["id"].get<std::string>()).c_str());
    // DELETE answers by the job's state: 204 when it had ended and is removed, as here; 202 when
    // it is running and will stop soon; 200 when it was still queued and is cancelled on the spot.
    // The other two are tested further down.
    ASSERT_TRUE(del && del->status == 204);
    auto gone = client->Get(("/api/jobs/" + job["id"].get<std::string>()).c_str());
    ASSERT_TRUE(gone && gone->status == 404);
    auto fdel = client->Delete(("/api/files/" + src["id"].get<std::string>()).c_str());
    ASSERT_TRUE(fdel && fdel->status == 204);
    // Two files were uploaded and the source was just deleted. The target is still there, so
    // removing the job did not take its inputs along.
    EXPECT_EQ(get("/api/files")["files"].size(), 1u);
}

// Swap jobs take several source photos and a face map, by file ids, as the engine's job record does.
TEST_F(Server, SwapJobsTakeSeveralSourcesAndAFaceMap) {
    start();
    json a = upload(picture_bytes(dir, "a.png", 320, 240, 3), "a.png");
    json b = upload(picture_bytes(dir, "b.png", 320, 240, 5), "b.png");
    json tgt = upload(picture_bytes(dir, "t.jpg", 400, 300, 7), "t.jpg");
    const json several = {{"command", "swap"}, {"source", a["id"]}, {"target", tgt["id"]}, {"sources", {a["id"], b["id"]}}};
    // The list repeats the single source as its first entry. Only the final state is checked here;
    // the mapped job below is the one compared byte for byte.
    json end = wait_end(post("/api/jobs", several, 202)["id"]);
    EXPECT_EQ(end["state"], "done") << end.dump();
    // The target's own face as the reference: mapped to source b, the only face swapped.
    const json mapped = {{"command", "swap"}, {"source", a["id"]}, {"target", tgt["id"]},
                         {"map", {{{"reference", tgt["id"]}, {"source", b["id"]}}}}};
    json map_end = wait_end(post("/api/jobs", mapped, 202)["id"]);
    EXPECT_EQ(map_end["state"], "done") << map_end.dump();
    auto result = client->Get(map_end["result"]["url"].get<std::string>().c_str());
    ASSERT_TRUE(result && result->status == 200);
    // The same job through the engine's record gives the same file.
    const std::string direct = dir / "direct.jpg", ref = dir / "t.jpg", src_b = dir / "b.png";
    // Parallel arrays: refs[i] goes with srcs[i], and map_count is the length of both. They hold
    // bare pointers, so the strings `ref` and `src_b` have to outlive the call that reads them.
    const char *refs[] = {ref.c_str()}, *srcs[] = {src_b.c_str()};
    kestrix_job_params job;
    // The init call comes first, since it fills the whole record and the map fields are then set
    // over its defaults.
    kestrix_job_params_init(&job);
    job.map_references = refs;
    job.map_sources = srcs;
    job.map_count = 1;
    // `ref` is passed twice, as the target here and as the map's reference in the record, just as
    // the request names the target's id in both places.
    ASSERT_EQ(kestrix_swap_file(engine, (dir / "a.png").c_str(), ref.c_str(), direct.c_str(), &job), 0) << kestrix_get_error();
    EXPECT_EQ(result->body, kxt::read_file(direct));
    // Refused: a map pair without its source, an unknown id among the sources, sources on a frame job.
    json bad = post("/api/jobs", {{"command", "swap"}, {"source", a["id"]}, {"target", tgt["id"]}, {"map", {{{"reference", tgt["id"]}}}}}, 400);
    // A body of the wrong shape is a 400, while a well-formed body naming an id that is not there
    // is the 404 below.
    EXPECT_EQ(bad["error"]["name"], "argument");
    json unknown = post("/api/jobs", {{"command", "swap"}, {"source", a["id"]}, {"target", tgt["id"]}, {"sources", {"00"}}}, 404);
    EXPECT_EQ(unknown["error"]["name"], "not_found");
    post("/api/jobs", {{"command", "colorize"}, {"input", tgt["id"]}, {"sources", {a["id"]}}}, 400);
}

// Uses two clips: a short one that runs to its end, for the events and the ranges, and a longer
// one that leaves time to cancel in the middle.
TEST_F(Server, VideoJobEventsInOrderRangesAndACancelKeepsAPlayablePrefix) {
    start();
    json src = upload(picture_bytes(dir, "a.png", 256, 256, 5));
    // The pattern runs at 25 frames a second: 6 seconds are the 150 frames expected below, and the
    // one-second clip gives the 25 of its last event.
    const std::string clip = pattern_clip(dir, "in.mp4", 6);
    json video = upload(kxt::read_file(clip), "clip.mp4");
    ASSERT_EQ(video["kind"], "video");
    EXPECT_EQ(video["frames"], 150);
    EXPECT_NEAR(video["duration"].get<double>(), 6.0, 0.05);
    // The frame at a time, and its faces.
    auto at1 = client->Get(("/api/files/" + video["id"].get<std::string>() + "/frame?t=1").c_str());
    ASSERT_TRUE(at1 && at1->status == 200);
    auto at0 = client->Get(("/api/files/" + video["id"].get<std::string>() + "/frame?t=0").c_str());
    ASSERT_TRUE(at0 && at0->status == 200);
    EXPECT_NE(at1->body, at0->body) << "the test pattern moves";
    get("/api/files/" + video["id"].get<std::string>() + "/faces?t=1");

    // A short job to its end, followed by its events.
    const std::string short_clip = pattern_clip(dir, "short.mp4", 1);
    json small = upload(kxt::read_file(short_clip), "short.mp4");
    json job = post("/api/jobs", {{"command", "frames-video"}, {"input", small["id"]}, {"mode", "colorize"}}, 202);
    std::vector<std::pair<std::string, json>> events;
    std::string pending;
    auto ev = client->Get(("/api/jobs/" + job["id"].get<std::string>() + "/events").c_str(),
                          [&](const char *data, size_t len) {
                              // Chunks arrive cut at arbitrary places, so the bytes are gathered
                              // in `pending` and only blocks closed by an empty line are taken
                              // out. The rest waits for the next chunk.
                              pending.append(data, len);
                              for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                                  const std::string block = pending.substr(0, end);
                                  pending.erase(0, end + 2);
                                  if (block.rfind("event: ", 0) != 0) continue;  // a ping
                                  const size_t nl = block.find('\n');
                                  // For a block "event: end" followed by a "data: " line, `nl` is
                                  // 10: the name is the 3 characters after the 7 of "event: ", and
                                  // the JSON starts at nl + 7, past the line break and the 6
                                  // characters of "data: ".
                                  events.emplace_back(block.substr(7, nl - 7), json::parse(block.substr(nl + 7)));
                              }
                              // True asks for more, so the request returns when the server closes
                              // the stream after its last event.
                              return true;
                          });
    ASSERT_TRUE(ev && ev->status == 200);
    EXPECT_EQ(ev->get_header_value("Content-Type"), "text/event-stream");
    ASSERT_GE(events.size(), 2u);
    // Starts below zero so that a first event with nothing done yet passes. Equal counts in a row
    // are allowed, falling ones are not.
    int64_t last = -1;
    for (size_t i = 0; i < events.size(); ++i) {
        // Exactly one "end" is allowed, and it must be the last event.
        EXPECT_EQ(events[i].first, i + 1 == events.size() ? "end" : "progress") << i;
        EXPECT_GE(events[i].second["done"].get<int64_t>(), last) << "progress never goes back";
        last = events[i].second["done"];
    }
    EXPECT_EQ(events.back().second["state"], "done");
    EXPECT_EQ(events.back().second["done"], 25);

    // Ranges of the result, for a player seeking in it.
    const std::string url = "/api/jobs/" + job["id"].get<std::string>() + "/result";
    auto whole = client->Get(url.c_str());
    ASSERT_TRUE(whole && whole->status == 200);
    EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
    auto part = client->Get(url.c_str(), {{"Range", "bytes=100-299"}});
    ASSERT_TRUE(part && part->status == 206);
    // Both ends of a range are inclusive: bytes 100 to 299 are 200 bytes.
    EXPECT_EQ(part->body, whole->body.substr(100, 200));
    EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100-299/" + std::to_string(whole->body.size()));
    // A range without a start counts from the end: the last 50 bytes.
    auto tail = client->Get(url.c_str(), {{"Range", "bytes=-50"}});
    ASSERT_TRUE(tail && tail->status == 206);
    EXPECT_EQ(tail->body, whole->body.substr(whole->body.size() - 50));
    auto outside = client->Get(url.c_str(), {{"Range", "bytes=999999999-"}});
    ASSERT_TRUE(outside);
    // The start lies past the end of the file, so there is nothing to send, and 416 says so
    // instead of an empty part.
    EXPECT_EQ(outside->status, 416);

    // A cancel in the middle: the job stops, its video is the frames done so far.
    json swap = post("/api/jobs", {{"command", "swap-video"}, {"source", src["id"]}, {"target", video["id"]}}, 202);
    // Ten frames are waited for so that the cancel finds some video already written. The check of
    // the state is needed because wait_frames also returns when a job has ended.
    json mid = wait_frames(swap["id"], 10);
    ASSERT_EQ(mid["state"], "running") << mid.dump();
    auto cancel = client->Delete(("/api/jobs/" + swap["id"].get<std::string>()).c_str());
    // 202 only says that the cancel was accepted. The running job stops a little later, which is
    // why its end is waited for before the result is read.
    ASSERT_TRUE(cancel && cancel->status == 202);
    json end = wait_end(swap["id"]);
    EXPECT_EQ(end["state"], "cancelled");
    ASSERT_TRUE(end["result"].is_object()) << end.dump();
    auto prefix = client->Get(end["result"]["url"].get<std::string>().c_str());
    ASSERT_TRUE(prefix && prefix->status == 200);
    kxt::write_file(dir / "prefix.mp4", prefix->body);
    // The frames are counted by decoding the file, so a video cut off without a proper ending
    // would show up here. The count must also equal the job's own counter: no frame is reported
    // that the file lacks, and none is written unreported.
    const int64_t frames = decoded_frames(dir / "prefix.mp4");
    EXPECT_GE(frames, 10);
    EXPECT_LT(frames, 150);
    EXPECT_EQ(frames, end["done"].get<int64_t>());
}

// Every bad request gets its 4xx and a JSON error with the code's name; the server keeps serving.
TEST_F(Server, BadRequestsTable) {
    kestrix_server_params p = defaults();
    // 2 MiB, which the 3 MiB upload in the table passes, and so does the JSON body, whose padding
    // alone is 2 MiB. The pixel limit is about 4.2 million, against the 900 million that the 30000
    // x 30000 header declares.
    p.max_upload = 2 << 20;
    p.max_pixels = 4 << 20;
    start(p);
    json img = upload(picture_bytes(dir, "a.png", 64, 64, 1));
    const std::string id = img["id"];
    json vid = upload(kxt::read_file(pattern_clip(dir, "c.mp4", 1)));
    const std::string big_json = "{\"command\": \"swap\", \"pad\": \"" + std::string(2 << 20, 'x') + "\"}";
    struct bad {
        const char *what;
        // Strings and not pointers, because many rows build their path or body at run time and
        // those temporaries would be gone before the loop reads them.
        std::string method, path, body, type;
        int status;
        const char *name;
        const char *text;  // a part of the error text
    };
    // The status alone does not tell some refusals apart, so every row also gives the error's
    // name: an unknown kind of content is 415 "format", a content type that the endpoint does not
    // take is 415 "argument". Paths used as ids have to end like an id that does not exist, with
    // 404.
    const bad cases[] = {
        {"wrong method", "PUT", "/api/version", "{}", "application/json", 405, "argument", "allowed: GET"},
        {"wrong method on a job", "POST", "/api/jobs/" + std::string(32, 'a'), "{}", "application/json", 405, "argument", "DELETE"},
        {"unknown route", "GET", "/api/nothing", "", "", 404, "not_found", "No such endpoint"},
        {"unknown file id", "GET", "/api/files/" + std::string(32, '0') + "/faces", "", "", 404, "not_found", "No uploaded file"},
        {"unknown job id", "GET", "/api/jobs/" + std::string(32, 'f'), "", "", 404, "not_found", "No job"},
        {"../ as an id", "GET", "/api/files/..%2F..%2Fetc%2Fpasswd/frame", "", "", 404, "not_found", ""},
        {"dot-dot id", "GET", "/api/files/../frame", "", "", 404, "not_found", ""},
        {"absolute path as id", "GET", "/api/files//etc/passwd/faces", "", "", 404, "not_found", ""},
        {"absolute path in a job", "POST", "/api/jobs", json({{"command", "enhance"}, {"input", "/etc/passwd"}}).dump(), "application/json", 404, "not_found", "/etc/passwd"},
        {"bad JSON", "POST", "/api/jobs", "{\"command\": ", "application/json", 400, "argument", "not valid JSON"},
        {"JSON not an object", "POST", "/api/jobs", "[1, 2]", "application/json", 400, "argument", "JSON object"},
        {"unknown command", "POST", "/api/jobs", json({{"command", "explode"}}).dump(), "application/json", 400, "argument", "must be one of swap"},
        {"wrong type", "POST", "/api/jobs", json({{"command", 7}}).dump(), "application/json", 400, "argument", "'command' must be a string"},
        {"missing field", "POST", "/api/jobs", json({{"command", "swap"}, {"target", id}}).dump(), "application/json", 400, "argument", "'source' is required for swap"},
        {"unknown field", "POST", "/api/jobs", json({{"command", "enhance"}, {"input", id}, {"colour", 1}}).dump(), "application/json", 400, "argument", "Unknown field 'colour'"},
        {"image where a video is needed", "POST", "/api/jobs", json({{"command", "frames-video"}, {"input", id}, {"mode", "colorize"}}).dump(), "application/json", 400, "argument", "must be a video"},
        {"video as a source", "POST", "/api/jobs", json({{"command", "swap-video"}, {"source", vid["id"]}, {"target", vid["id"]}}).dump(), "application/json", 400, "argument", "must be an image"},
        {"scale out of range", "POST", "/api/jobs", json({{"command", "upscale"}, {"input", id}, {"scale", 3}}).dump(), "application/json", 400, "argument", "'scale' must be 2 or 4"},
        {"option out of range", "POST", "/api/jobs", json({{"command", "enhance"}, {"input", id}, {"options", {{"score", 1.5}}}}).dump(), "application/json", 400, "argument", "score must be in [0, 1], got '1.5'"},
        {"unknown option", "POST", "/api/jobs", json({{"command", "enhance"}, {"input", id}, {"options", {{"sharpness", 2}}}}).dump(), "application/json", 400, "argument", "Unknown option 'sharpness'"},
        {"bad time", "GET", "/api/files/" + id + "/faces?t=-1", "", "", 400, "argument", "'t' must be a number"},
        {"face past the last", "GET", "/api/files/" + id + "/faces/9.jpg", "", "", 404, "not_found", "no face 9"},
        {"oversize JSON body", "POST", "/api/jobs", big_json, "application/json", 413, "limit", "larger than"},
        {"oversize upload", "POST", "/api/files", std::string(3 << 20, 'x'), "application/octet-stream", 413, "limit", "larger than"},
        {"non-image upload", "POST", "/api/files", "hello, this is text and not a picture", "application/octet-stream", 415, "format", "Not an image or a video"},
        {"pixel bomb", "POST", "/api/files", png_header(30000, 30000), "application/octet-stream", 413, "limit", "30000 x 30000"},
        {"empty upload", "POST", "/api/files", "", "application/octet-stream", 400, "argument", "empty"},
        {"form post (cross-site)", "POST", "/api/jobs", "command=swap", "application/x-www-form-urlencoded", 415, "argument", "application/json"},
        {"text/plain upload", "POST", "/api/files", "abc", "text/plain", 415, "argument", "application/octet-stream"},
        {"result of an unknown job", "GET", "/api/jobs/" + std::string(32, 'e') + "/result", "", "", 404, "not_found", "No job"},
    };
    for (const bad &c : cases) {
        // A new client for each row: the server may close the connection after refusing a body,
        // and the next row must not depend on that.
        httplib::Client cli("127.0.0.1", kestrix_server_port(server));
        // Anything other than GET and POST goes out as PUT, so a row with another method needs a
        // branch of its own here. The body and type of a GET row are not sent.
        httplib::Result r = c.method == "GET"    ? cli.Get(c.path.c_str())
                          : c.method == "POST" ? cli.Post(c.path.c_str(), c.body, c.type.c_str())
                                               : cli.Put(c.path.c_str(), c.body, c.type.c_str());
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        json e = json::parse(r->body, nullptr, false);
        ASSERT_TRUE(e.is_object() && e.contains("error")) << c.what << ": " << r->body;
        EXPECT_EQ(e["error"]["name"], c.name) << c.what;
        EXPECT_EQ(e["error"]["code"].get<int>() != 0, true) << c.what;
        EXPECT_NE(e["error"]["text"].get<std::string>().find(c.text), std::string::npos) << c.what << ": " << e.dump();
        printf("  %-32s %d %-9s %s\n", c.what, r->status, e["error"]["name"].get<std::string>().c_str(),
               e["error"]["text"].get<std::string>().substr(0, 90).c_str());
    }
    // A job that fails is a failed job with the engine's code and text; the server goes on.
    kxt::Image flat = kxt::make_image(64, 64, [](int, int, int) { return 128; });
    // One flat gray has no detail, so the demo detector finds no face in it.
    ASSERT_EQ(kx_image_save(flat.get(), (dir / "flat.png").c_str()), 0);
    json faceless = upload(kxt::read_file(dir / "flat.png"));
    // Accepted with 202 although it cannot succeed: the request is well formed, and the missing
    // face shows only once the job runs. The error is then reported in the job and not as an HTTP
    // status.
    json job = post("/api/jobs", {{"command", "swap"}, {"source", faceless["id"]}, {"target", id}}, 202);
    json end = wait_end(job["id"]);
    EXPECT_EQ(end["state"], "failed");
    EXPECT_EQ(end["error"]["name"], "no_face") << end.dump();
    EXPECT_EQ(end["error"]["code"], KESTRIX_E_NO_FACE);
    EXPECT_TRUE(end["result"].is_null());
    auto no_result = client->Get(("/api/jobs/" + job["id"].get<std::string>() + "/result").c_str());
    ASSERT_TRUE(no_result);
    // 409 and not 404: the job is known but has no result. An unknown job's result is the 404 in
    // the table above.
    EXPECT_EQ(no_result->status, 409);
    // Still serving, every upload still there.
    EXPECT_EQ(get("/api/files")["files"].size(), 3u);
}

// A client that sends its request a byte at a time is cut off with 408 while others are served.
TEST_F(Server, SlowClientIsCutOffAndOthersAreServed) {
    kestrix_server_params p = defaults();
    p.request_seconds = 1;
    start(p);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)kestrix_server_port(server));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, (sockaddr *)&addr, sizeof addr), 0);
    // At one byte every 100 ms the first line alone, 27 bytes with its line end, takes about 2.6
    // seconds, so the one second allowed runs out well before the headers are complete.
    const std::string request = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 'z') + "\r\n\r\n";
    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread slow([&] {
        for (char c : request) {
            // Once the server has closed the connection, a plain send could raise SIGPIPE and end
            // the whole test program. With MSG_NOSIGNAL it just fails, and the thread returns.
            if (stop || send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    get("/api/version");  // served meanwhile
    std::string answer;
    char buf[4096];
    // Reads until the server closes its side, so the time taken below covers the cut-off and not
    // just the first bytes of the answer.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, (size_t)n);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    stop = true;
    // Joined before the descriptor is closed, because the thread still sends on it. With `stop`
    // set it ends after one more pause at the latest.
    slow.join();
    close(fd);
    // rfind with position 0 can match only at the start of the string, so a result of 0 means
    // "begins with".
    EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"limit\""), std::string::npos) << answer;
    EXPECT_LT(took, 3.5) << "cut off near its second, long before the 6 s it would take";
}

// Connections beyond the threads and the waiting line get 503 at once, and the server recovers.
TEST_F(Server, ConnectionsOverTheLimitGet503) {
    kestrix_server_params p = defaults();
    p.max_connections = 1;
    start(p);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)kestrix_server_port(server));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Returns an open descriptor that the caller has to close. It uses EXPECT since an ASSERT
    // cannot leave a lambda that returns a value.
    auto connect_one = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, (sockaddr *)&addr, sizeof addr), 0);
        return fd;
    };
    // The one thread: a kept-alive connection that has had its answer and waits for more.
    const int kept = connect_one();
    const std::string request = "GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(kept, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
    char buf[4096];
    // Having an answer proves that the one thread has taken this connection. Without that wait,
    // the connections opened next could reach the thread first and the count would be off.
    ASSERT_GT(recv(kept, buf, sizeof buf, 0), 0);
    std::vector<int> idle{kept};
    // The 64 has to match the length of the server's waiting line. With fewer, the connection
    // after them would be queued and the read below would wait instead of getting its 503.
    for (int i = 0; i < 64; ++i) idle.push_back(connect_one());  // the waiting line, full
    const int over = connect_one();
    std::string answer;
    // Nothing was sent on this connection: the server answers without waiting for a request and
    // then closes, which ends the loop.
    for (ssize_t n; (n = recv(over, buf, sizeof buf, 0)) > 0;) answer.append(buf, (size_t)n);
    close(over);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("too many connections"), std::string::npos) << answer;
    for (int fd : idle) close(fd);
    int status = 0;  // the waiting line drains: served again within moments
    // The server needs a moment to notice the closed connections, so no answer and a 503 both
    // count as "not yet". It tries up to 100 times with 50 ms between, about 5 seconds of waiting.
    for (int i = 0; i < 100 && status != 200; ++i) {
        auto r = client->Get("/api/version");
        status = r ? r->status : 0;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, 200);
}

TEST_F(Server, FiftyConcurrentRequestsAndAFullQueue) {
    kestrix_server_params p = defaults();
    // Room for one waiting job besides the one running, so the third job below is the first to be
    // refused.
    p.queue = 1;
    start(p);
    json img = upload(picture_bytes(dir, "a.png", 200, 150, 2));
    std::atomic<int> ok{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&, i] {
            // Each thread has its own client and so its own connection, which makes the requests
            // truly concurrent. Half ask for the version and half for the faces, which needs the
            // engine.
            httplib::Client cli("127.0.0.1", kestrix_server_port(server));
            auto r = i % 2 ? cli.Get("/api/version") : cli.Get(("/api/files/" + img["id"].get<std::string>() + "/faces").c_str());
            // The threads only count. The check comes after they have all been joined.
            if (r && r->status == 200) ++ok;
        });
    for (auto &t : clients) t.join();
    EXPECT_EQ(ok.load(), 50);

    // One running (a long video), one waiting, the next refused.
    json src = upload(picture_bytes(dir, "s.png", 256, 256, 9));
    json video = upload(kxt::read_file(pattern_clip(dir, "v.mp4", 8)));
    const json body = {{"command", "swap-video"}, {"source", src["id"]}, {"target", video["id"]}};
    json first = post("/api/jobs", body, 202);
    // The first job has to have left the queue before the second is posted; otherwise it would
    // still hold the one place and the second would be refused.
    wait_frames(first["id"], 1);
    json second = post("/api/jobs", body, 202);
    json third = post("/api/jobs", body, 429);
    EXPECT_EQ(third["error"]["name"], "limit");
    // Also shows that the refused third job did not disturb the one that was waiting.
    EXPECT_EQ(get("/api/jobs/" + second["id"].get<std::string>())["state"], "queued");
    // A queued job cancels at once; the queue has room again.
    auto cancel = client->Delete(("/api/jobs/" + second["id"].get<std::string>()).c_str());
    ASSERT_TRUE(cancel && cancel->status == 200);
    EXPECT_EQ(parse(cancel)["state"], "cancelled");
    // Accepted again, so the cancelled job has really given up its place and is not just marked.
    post("/api/jobs", body, 202);
}

// A non-loopback bind needs the token; the Host header must name this server; other sites'
// pages are refused.
TEST_F(Server, TokenHostAndCrossSiteChecks) {
    kestrix_server_params p = defaults();
    // Listens on every interface and sets no token, so the server has to make one of its own.
    p.host = "0.0.0.0";
    start(p);
    const std::string token = kestrix_server_token(server);
    ASSERT_EQ(token.size(), 48u) << "one is generated";
    EXPECT_NE(std::string(kestrix_server_url(server)).find("?token=" + token), std::string::npos);
    const int port = kestrix_server_port(server);
    // A client without a token header, so that each row decides by itself what it presents.
    httplib::Client cli("127.0.0.1", port);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    struct access_case {
        const char *what;
        httplib::Headers headers;
        std::string path;
        int status;
    };
    // The rows that fail on Host or Origin carry a valid token, so it is that check alone that
    // refuses them. An address in the Host header passes even when it is not this machine's, since
    // rebinding needs a name that can be pointed elsewhere.
    const access_case cases[] = {
        {"no token", {}, "/api/version", 401},
        {"wrong token", {{"Authorization", "Bearer " + std::string(48, 'a')}}, "/api/version", 401},
        {"bearer token", {{"Authorization", "Bearer " + token}}, "/api/version", 200},
        {"token in the query: a cookie and the page without it", {}, "/?token=" + token, 303},
        {"the cookie", {{"Cookie", "a=b; kestrix_token=" + token}}, "/api/version", 200},
        {"another site's name (DNS rebinding)", {{"Authorization", "Bearer " + token}, {"Host", "evil.example:" + std::to_string(port)}}, "/api/version", 421},
        {"an address literal", {{"Authorization", "Bearer " + token}, {"Host", "192.0.2.7:" + std::to_string(port)}}, "/api/version", 200},
        {"another site's page", {{"Cookie", "kestrix_token=" + token}, {"Origin", "http://evil.example"}}, "/api/version", 403},
        {"this server's page", {{"Cookie", "kestrix_token=" + token}, {"Origin", "http://" + host}}, "/api/version", 200},
    };
    for (const access_case &c : cases) {
        // httplib does not follow redirects unless told to, so the 303 itself is seen here and its
        // headers can be checked.
        auto r = cli.Get(c.path.c_str(), c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
        if (r->status >= 400) EXPECT_TRUE(parse(r).contains("error")) << c.what;
        for (const auto &h : r->headers) EXPECT_NE(h.first.rfind("Access-Control-", 0), 0u) << c.what << ": no CORS";
        if (r->status == 303) {
            // Redirecting to the bare page takes the token out of the address bar. From then on
            // the cookie carries it: HttpOnly hides it from scripts, and SameSite=Strict keeps
            // browsers from sending it with requests that come from other sites.
            EXPECT_EQ(r->get_header_value("Location"), "/");
            const std::string cookie = r->get_header_value("Set-Cookie");
            EXPECT_NE(cookie.find("kestrix_token=" + token), std::string::npos);
            EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
            EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
        }
    }
    // A state change without the token header needs a JSON body, even with the cookie.
    auto form = cli.Post("/api/jobs", {{"Cookie", "kestrix_token=" + token}}, "command=swap", "text/plain");
    ASSERT_TRUE(form);
    // text/plain is one of the types that a form on another site can post without the browser
    // asking first. A JSON body is not, so insisting on it stops such forms.
    EXPECT_EQ(form->status, 415);
    // Loopback binds check the Host too.
    kestrix_server_stop(server);
    // Set to null so that TearDown does not stop the old server again if the restart fails. The
    // engine is kept and used by the new server.
    server = nullptr;
    start();
    auto rebound = client->Get("/api/version", {{"Host", "attacker.example"}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 421);
    EXPECT_EQ(std::string(kestrix_server_token(server)), "");
}

// Works on the process-wide engine through kestrix_init and face_start_server. The fixture's
// engine and server stay null, and the test shuts down what it started itself.
TEST_F(Server, DefaultEngineServerPortInUseAndStopDuringAJob) {
    // A port someone else listens on.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was zeroed, so the port is 0 and the system picks one; getsockname then tells
    // which.
    ASSERT_EQ(bind(fd, (sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, (sockaddr *)&addr, &len);
    const int taken = ntohs(addr.sin_port);

    ASSERT_EQ(kestrix_init(kDemo.c_str()), 0) << kestrix_get_error();
    EXPECT_EQ(face_start_server(taken), -1);
    // face_start_server returns just -1 for a failure. The reason is in the error code and text,
    // and must be read before another call replaces them.
    EXPECT_EQ(kestrix_error_code(), KESTRIX_E_STATE);
    EXPECT_NE(std::string(kestrix_get_error()).find("the port is in use"), std::string::npos) << kestrix_get_error();
    close(fd);

    // Our own, on a free port found just now.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    // getsockname left the taken port in `addr`, so it has to be cleared to get a new one.
    addr.sin_port = 0;
    ASSERT_EQ(bind(probe, (sockaddr *)&addr, sizeof addr), 0);
    getsockname(probe, (sockaddr *)&addr, &len);
    const int port = ntohs(addr.sin_port);
    close(probe);
    ASSERT_EQ(face_start_server(port), 0) << kestrix_get_error();
    EXPECT_EQ(face_start_server(port), -1) << "one default server at a time";
    // Points the fixture's client at the default server, so that upload, post and get work on it
    // unchanged.
    client.reset(new httplib::Client("127.0.0.1", port));
    json src = upload(picture_bytes(dir, "s.png", 256, 256, 4));
    json video = upload(kxt::read_file(pattern_clip(dir, "v.mp4", 8)));
    json job = post("/api/jobs", {{"command", "swap-video"}, {"source", src["id"]}, {"target", video["id"]}}, 202);
    // A few frames are waited for so that the stop below meets a job in full swing.
    wait_frames(job["id"], 3);
    // Where the uploads live: the one private directory beside the others of this process.
    std::vector<fs::path> stores;
    // Other test processes may have server directories here at the same time. Ours is the one that
    // holds the file just uploaded, found by its id.
    for (const auto &e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind("kestrix-server-", 0) == 0 && fs::exists(e.path() / "files" / src["id"].get<std::string>()))
            stores.push_back(e.path());
    ASSERT_EQ(stores.size(), 1u);
    // Full rights for the owner and none for the group or others, 0700.
    EXPECT_EQ(fs::status(stores[0]).permissions() & fs::perms::all, fs::perms::owner_all);

    const auto t0 = std::chrono::steady_clock::now();
    face_stop_server();  // cancels the job, waits for it, removes the uploads
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 10.0);
    // The whole directory is gone, not just the uploads in it. The stop has waited for the job, so
    // nothing writes there afterwards.
    EXPECT_FALSE(fs::exists(stores[0]));
    auto after = client->Get("/api/version");
    // A result that converts to false means that no answer came at all, unlike an HTTP error,
    // which would still be an answer.
    EXPECT_FALSE(after) << "nothing listens any more";
    face_stop_server();  // twice is fine
    kestrix_shutdown();
}

#ifdef KX_CLI_PATH
// `kestrix serve` as a user runs it: the URL on standard output, each request logged with -v,
// a clean stop on Ctrl-C; a bad size is a usage error.
TEST(ServeCommand, PrintsTheUrlLogsRequestsAndStopsOnCtrlC) {
    KXT_REQUIRE_DEMO();
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child's output and errors go into separate pipes, since the URL is expected on one
        // and the log on the other.
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        execl(KX_CLI_PATH, "kestrix", "serve", "--models", KX_DEMO_MODEL_DIR, "--port", "0", "-v", (char *)nullptr);
        // Reached only when the program could not be started. _exit skips the exit handlers and
        // buffered output that the child copied from the test program.
        _exit(127);
    }
    // The parent must give up its write ends. While it held one, the read of the errors below
    // would not see the end of the stream even after the child had exited.
    close(out[1]);
    close(err[1]);
    std::string line;
    // Reading blocks until the server has printed its line, so no delay or retry is needed before
    // connecting. One byte at a time stops right at the line break, and a child that dies early
    // ends the loop too.
    for (char c; line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1;) line += c;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))) << line;
    EXPECT_EQ(line.rfind("kestrix: serving " + kDemo + " on http://127.0.0.1:", 0), 0u) << line;
    // The match points into `line`, which therefore must stay unchanged until the port has been
    // read.
    httplib::Client cli("127.0.0.1", std::stoi(m[1]));
    auto r = cli.Get("/api/version");
    ASSERT_TRUE(r && r->status == 200);
    // The signal that a terminal sends for Ctrl-C.
    kill(pid, SIGINT);
    std::string errors;
    char buf[4096];
    // Reads until the child has exited and its end of the pipe is closed. Doing this before
    // waitpid keeps the child from blocking on a full pipe while the parent waits for it.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, (size_t)n);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out[0]);
    close(err[0]);
    // WIFEXITED is false for a process killed by the signal, so this asks for a program that
    // caught it and ended by itself with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
    const auto lines = kxt::lines(errors);
    // The whole line has to match. Its byte count is the size of the answer's body, without the
    // headers.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[kestrix] server: GET /api/version 200 (" + std::to_string(r->body.size()) + " bytes)"),
              lines.end()) << errors;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "kestrix: server stopped"), lines.end()) << errors;

    // popen reads standard output alone, so the shell is told to send the errors there as well.
    const std::string bad = std::string(KX_CLI_PATH) + " serve --models " + kDemo + " --max-upload 12Q 2>&1";
    FILE *p = popen(bad.c_str(), "r");
    std::string said;
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
    EXPECT_EQ(WEXITSTATUS(pclose(p)), 2);
    EXPECT_NE(said.find("kestrix: --max-upload needs a size such as 500M or 2G, got '12Q'"), std::string::npos) << said;
}
#endif

}  // namespace
