// The HTTP server against the same work without it, side by side in one run (demo models):
// a photo swap through the API (upload, job, poll, download) against the `kestrix swap` program
// and against the engine's own file job; a video job alone and with eight clients polling its
// progress; and the process's memory over 100 jobs.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "kestrix.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using kxb::run_quiet;

constexpr int kRounds = 5;        // of the swap, best taken
constexpr int kPollers = 8;
constexpr int kMemoryJobs = 100;

std::string read_all(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

long rss_kb() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// A served engine of the demo models, with a client and a scratch folder.
struct Served {
    kestrix_engine *engine = kestrix_engine_new(KX_DEMO_MODEL_DIR, nullptr);
    kestrix_server *server = nullptr;
    std::unique_ptr<httplib::Client> cli;
    fs::path root;
    std::string source, target;
    Served() {
        char tmpl[] = "/tmp/kxbench-server-XXXXXX";
        root = mkdtemp(tmpl);
        const std::string data = KX_BENCH_DATA_DIR;
        source = fs::exists(data + "/sample_01.jpg") ? data + "/sample_01.jpg" : "";
        target = fs::exists(data + "/sample_02.jpg") ? data + "/sample_02.jpg" : "";
        if (source.empty()) {  // drawn stand-ins when the sample photos are absent
            source = (root / "s.jpg").string();
            target = (root / "t.jpg").string();
            run_quiet("ffmpeg -nostdin -y -f lavfi -i testsrc2=s=1024x1024:d=1 -frames:v 1 " + source);
            run_quiet("ffmpeg -nostdin -y -f lavfi -i testsrc2=s=1024x1024:d=1 -vf hflip -frames:v 1 " + target);
        }
        kestrix_server_params p;
        kestrix_server_params_init(&p);
        p.port = 0;
        if (engine) server = kestrix_server_start(engine, &p);
        if (server) cli.reset(new httplib::Client("127.0.0.1", kestrix_server_port(server)));
    }
    ~Served() {
        kestrix_server_stop(server);
        kestrix_engine_free(engine);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    bool ok() const { return server != nullptr; }
    std::string upload(const std::string &path) {
        auto r = cli->Post("/api/files", read_all(path), "application/octet-stream");
        return r && r->status == 201 ? json::parse(r->body)["id"].get<std::string>() : "";
    }
    std::string post_job(const json &body) {
        auto r = cli->Post("/api/jobs", body.dump(), "application/json");
        return r && r->status == 202 ? json::parse(r->body)["id"].get<std::string>() : "";
    }
    json wait(const std::string &id) {
        for (;;) {
            auto r = cli->Get(("/api/jobs/" + id).c_str());
            if (!r || r->status != 200) return json();
            json j = json::parse(r->body);
            if (j["state"] != "queued" && j["state"] != "running") return j;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SwapApiVsCliVsEngine(benchmark::State &state) {
    kxb::mute_log();
    Served s;
    bool ok = s.ok();
    const std::string out_cli = (s.root / "cli.jpg").string(), out_engine = (s.root / "engine.jpg").string();
    double api = 1e9, api_job = 1e9, cli = 1e9, engine = 1e9;
    for (auto _ : state) {
        for (int round = 0; round < kRounds && ok; ++round) {
            // The whole exchange a program makes: two uploads, the job, its polls, the download.
            auto t0 = std::chrono::steady_clock::now();
            const std::string a = s.upload(s.source), b = s.upload(s.target);
            const auto t_job = std::chrono::steady_clock::now();
            const std::string id = s.post_job({{"command", "swap"}, {"source", a}, {"target", b}});
            json j = s.wait(id);
            const double job_s = since(t_job);
            auto res = s.cli->Get(("/api/jobs/" + id + "/result").c_str());
            ok = ok && j["state"] == "done" && res && res->status == 200;
            api = std::min(api, since(t0));
            api_job = std::min(api_job, job_s);
            // The program: a process that loads the models it needs, runs the job, exits.
            t0 = std::chrono::steady_clock::now();
            ok = ok && run_quiet(std::string(KX_CLI_PATH) + " swap --models " + KX_DEMO_MODEL_DIR + " " + s.source +
                                 " " + s.target + " " + out_cli);
            cli = std::min(cli, since(t0));
            // The engine's file job alone, models loaded: the floor the server adds to.
            t0 = std::chrono::steady_clock::now();
            ok = ok && kestrix_swap_file(s.engine, s.source.c_str(), s.target.c_str(), out_engine.c_str(), nullptr) == 0;
            engine = std::min(engine, since(t0));
        }
        state.SetIterationTime(api);
    }
    kxb::unmute_log();
    if (!ok) return state.SkipWithError("a swap failed");
    state.counters["api_s"] = api;
    state.counters["api_job_s"] = api_job;
    state.counters["cli_s"] = cli;
    state.counters["engine_s"] = engine;
    state.counters["api_vs_cli"] = api / cli;
    state.counters["api_job_vs_engine"] = api_job / engine;
}
BENCHMARK(BM_SwapApiVsCliVsEngine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One video job alone, then the same with eight clients asking for its progress all along,
// each pausing the argument's milliseconds between requests (a page follows events instead).
void BM_VideoJobWithPollers(benchmark::State &state) {
    const int pause_ms = (int)state.range(0);
    kxb::mute_log();
    Served s;
    const std::string clip = (s.root / "clip.mp4").string();
    bool ok = s.ok() && run_quiet("ffmpeg -nostdin -y -f lavfi -i testsrc2=s=1280x720:r=25:d=6 -c:v libx264 "
                                  "-preset ultrafast -pix_fmt yuv420p " + clip);
    const std::string video = ok ? s.upload(clip) : "", src = ok ? s.upload(s.source) : "";
    const json body = {{"command", "swap-video"}, {"source", src}, {"target", video}};
    double alone = 1e9, polled = 1e9;
    long polls = 0;
    for (auto _ : state) {
        for (int round = 0; round < 3 && ok; ++round) {  // alternated, best of three each
            auto t0 = std::chrono::steady_clock::now();
            json j = s.wait(s.post_job(body));
            ok = ok && j["state"] == "done";
            alone = std::min(alone, since(t0));

            const std::string id = s.post_job(body);
            std::atomic<bool> stop{false};
            std::atomic<long> count{0};
            std::vector<std::thread> pollers;
            t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kPollers; ++i)
                pollers.emplace_back([&] {
                    httplib::Client c("127.0.0.1", kestrix_server_port(s.server));
                    while (!stop) {
                        if (c.Get(("/api/jobs/" + id).c_str())) ++count;
                        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
                    }
                });
            j = s.wait(id);
            polled = std::min(polled, since(t0));
            stop = true;
            for (auto &t : pollers) t.join();
            polls = count;
            ok = ok && j["state"] == "done";
        }
        state.SetIterationTime(polled);
    }
    kxb::unmute_log();
    if (!ok) return state.SkipWithError("a video job failed");
    state.counters["alone_s"] = alone;
    state.counters["polled_s"] = polled;
    state.counters["polled_vs_alone"] = polled / alone;
    state.counters["polls"] = (double)polls;
}
BENCHMARK(BM_VideoJobWithPollers)->Arg(2)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The process's memory over 100 photo jobs (each uploaded, run, downloaded and removed).
void BM_MemoryOver100Jobs(benchmark::State &state) {
    kxb::mute_log();
    Served s;
    bool ok = s.ok();
    long after10 = 0, after100 = 0;
    for (auto _ : state) {
        for (int i = 1; i <= kMemoryJobs && ok; ++i) {
            const std::string a = s.upload(s.source), b = s.upload(s.target);
            const std::string id = s.post_job({{"command", "swap"}, {"source", a}, {"target", b}});
            ok = s.wait(id)["state"] == "done" && s.cli->Get(("/api/jobs/" + id + "/result").c_str());
            s.cli->Delete(("/api/jobs/" + id).c_str());
            s.cli->Delete(("/api/files/" + a).c_str());
            s.cli->Delete(("/api/files/" + b).c_str());
            if (i == 10) after10 = rss_kb();
        }
        after100 = rss_kb();
    }
    kxb::unmute_log();
    if (!ok) return state.SkipWithError("a job failed");
    state.counters["rss_mb_after_10"] = after10 / 1024.0;
    state.counters["rss_mb_after_100"] = after100 / 1024.0;
    state.counters["kb_per_job_after_10"] = (double)(after100 - after10) / (kMemoryJobs - 10);
}
BENCHMARK(BM_MemoryOver100Jobs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
