// The single-image jobs on images in memory (swap, restore, colorize, upscale) and the face
// steps every face job shares: detection passes, per-face tallies, source analysis.
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "internal.h"
#include "jobs/jobs.h"
#include "runtime/model_registry.h"

namespace {

constexpr size_t kPathSize = 2048;     // model file paths
constexpr int kDetectSide = 640;       // square input side of every detection

const char ERR_NO_FACE_TARGET[] = "No face detected in target image";
const char ERR_NO_FACE[] = "No face detected in image";
const char ERR_LOAD_UPSCALER[] = "Failed to load frame enhancer: %s";
const char ERR_UPSCALE_BUDGET[] =
    "Upscaled image would be %lld x %lld (%lld pixels), beyond the pixel budget of %lld (option max-pixels)";
const char ERR_SCALE[] = "Unsupported scale: %d (use 2 or 4)";
const char ERR_DETECT_RUN[] = "Face detection failed on the image: %s";
const char ERR_DETECT_SOURCE[] = "Face detection failed on the source image: %s";
const char ERR_DETECT_TARGET[] = "Face detection failed on the target image: %s";
const char ERR_RECOGNIZE_SOURCE[] = "Face recognition failed on the source face: %s";
const char ERR_NO_ENHANCER[] =
    "Face enhancer is not available \xE2\x80\x94 no enhancer model was loaded (%s)";
// The arguments go in the order processor, failed, tried, reason. The warning text below takes the
// first three in the same order, so kx_tally_finish passes both alike.
const char ERR_EVERY_FACE[] = "%s failed on every face (%d of %d): %s";
const char LINE_SOME_FACES_FAILED[] = "[kestrix] Warning: %s failed on %d of %d faces\n";

using image_ptr = kx_image_ptr;

// ---- the jobs on images in memory --------------------------------------------------------------

struct swap_ctx {
    // Borrowed pointers, none freed here. kx_swap_found builds this on its stack and hands it to
    // kx_apply_faces as the untyped `ctx`, so everything pointed to has to last until that call
    // returns.
    const kx_engine *engine;
    const kx_settings *set;
    const kx_face *source_face;
    const kx_image *source;
};

// Fits kx_swap_run_into to the `apply` callback: the context comes back from void *, and a status
// of 0 becomes true. A false ends up in the pass's tally as one failed face and does not stop the
// loop.
bool swap_one(void *ctx, const kx_face *face, kx_image *work) {
    const swap_ctx &c = *static_cast<const swap_ctx *>(ctx);
    return kx_swap_run_into(*c.engine, c.source_face, face, work, c.source, &c.set->mask_padding,
                            c.set->mask_blur, c.set->color_match) == 0;
}

struct enhance_ctx {
    const kx_engine *engine;
    const kx_settings *set;
};

// The `apply` callback for restoring. It needs no source face, so its context carries just the
// engine and the settings.
bool enhance_one(void *ctx, const kx_face *face, kx_image *work) {
    const enhance_ctx &c = *static_cast<const enhance_ctx *>(ctx);
    return kx_face_enhance_run_into(*c.engine, face, work, &c.set->mask_padding, c.set->enhancer_blend,
                                    c.set->mask_blur) == 0;
}

}  // namespace

// ---- faces -----------------------------------------------------------------------------------

std::unique_ptr<kx_face_list> kx_new_face_list(void) {
    // With nothrow, running out of memory gives null instead of an exception, so the result has to
    // be tested. kx_find_faces does that test for the list it is given.
    return std::unique_ptr<kx_face_list>(new (std::nothrow) kx_face_list);
}

std::unique_ptr<kx_face> kx_new_face(void) {
    return std::unique_ptr<kx_face>(new (std::nothrow) kx_face);
}

void kx_tally_before(kx_face_tally *tally) {
    ++tally->tried;
    // Clears the line before the processor runs, so that a reason read after a failure belongs to
    // this face and not to an earlier model call.
    kx_clear_model_line();
}

void kx_tally_after(kx_face_tally *tally, bool ok) {
    if (ok) return;
    // The post-increment is compared with 0, so the first failure alone copies its reason and
    // later ones just raise the count. snprintf cuts a long reason to fit and keeps it terminated.
    if (tally->failed++ == 0) snprintf(tally->reason, sizeof tally->reason, "%s", kx_model_reason());
}

int kx_tally_finish(const kx_face_tally &tally, const char *processor) {
    // This test has to come first: with no face tried, failed and tried are both 0 and the next
    // test would call that a total failure. With 3 tried, 3 failures give -1, while 1 failure logs
    // a warning and gives 0.
    if (tally.failed == 0) return 0;
    if (tally.failed == tally.tried) {
        kx_fail(KESTRIX_E_MODEL, ERR_EVERY_FACE, processor, tally.failed, tally.tried, tally.reason);
        return -1;
    }
    kx_log(KESTRIX_LOG_WARNING, LINE_SOME_FACES_FAILED, processor, tally.failed, tally.tried);
    return 0;
}

int kx_analyse_best_face(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                         kx_face *face) {
    auto faces = kx_new_face_list();
    if (!faces) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return -1;
    }
    kx_clear_model_line();
    // A negative result means the detector could not run and 0 means it found nobody; the two get
    // different error codes below. Otherwise entry 0 is taken as the best face and copied out,
    // since the list is freed on return.
    const int found = kx_detect_run(engine, image, kDetectSide, faces.get(), set.detector_score);
    if (found <= 0) {
        if (found < 0) kx_fail(KESTRIX_E_MODEL, ERR_DETECT_SOURCE, kx_model_reason());
        else kx_fail(KESTRIX_E_NO_FACE, "%s", KX_ERR_NO_FACE_SOURCE);
        return -1;
    }
    *face = faces->faces[0];
    kx_landmark68_run(engine, image, face);
    // Cleared again because the landmark step has run in between: its line must not be reported as
    // the recognizer's reason.
    kx_clear_model_line();
    if (kx_recognize_run(engine, image, face) != 0) {  // a zero identity would be swapped in
        kx_fail(KESTRIX_E_MODEL, ERR_RECOGNIZE_SOURCE, kx_model_reason());
        return -1;
    }
    return 0;
}

int kx_analyse_faces(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                     kx_face_list *faces) {
    kx_clear_model_line();
    const int count = kx_detect_run(engine, image, kDetectSide, faces, set.detector_score);
    if (count < 0) kx_fail(KESTRIX_E_MODEL, ERR_DETECT_RUN, kx_model_reason());
    // A negative count skips this loop and is returned as it is, with the error text already set
    // above.
    for (int i = 0; i < count; ++i) {
        kx_landmark68_run(engine, image, &faces->faces[i]);
        kx_recognize_run(engine, image, &faces->faces[i]);
    }
    return count;
}

kx_face_pass kx_find_faces(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                           kx_face_list *faces) {
    kx_face_pass pass;
    // The copy is made before detection, so a pass that finds no face still has a complete image
    // to return.
    pass.result.reset(kx_image_clone(image));
    // A null list counts as out of memory, which lets callers pass the result of kx_new_face_list
    // on without testing it.
    if (!faces || !pass.result) {
        pass.out_of_memory = true;
        return pass;
    }
    kx_clear_model_line();
    const int count = kx_detect_run(engine, image, kDetectSide, faces, set.detector_score);
    if (count < 0) {
        pass.detect_failed = true;
        // No error is set here. The reason travels inside the pass, since kx_swap_image may run
        // this function on another thread; kx_face_pass_failed turns it into the error text later.
        snprintf(pass.tally.reason, sizeof pass.tally.reason, "%s", kx_model_reason());
        return pass;
    }
    pass.found = count;
    return pass;
}

void kx_apply_faces(const kx_engine &engine, const kx_image *image, kx_face_list *faces, kx_face_pass &pass,
                    bool (*apply)(void *, const kx_face *, kx_image *), void *ctx,
                    bool (*wanted)(void *, kx_face *, int), bool *missing_model) {
    // Has to come before any use of `faces`, which may be null when the pass is marked out of
    // memory.
    if (pass.out_of_memory || pass.detect_failed) return;
    if (pass.found > 0 && missing_model) {
        *missing_model = true;
        return;
    }
    for (int i = 0; i < pass.found; ++i) {
        kx_face *face = &faces->faces[i];
        kx_landmark68_run(engine, image, face);  // landmarks from the untouched image
        // A face turned down here never reaches the tally, so "every face failed" is judged on the
        // wanted ones. With 5 found, 2 wanted and both failing, the tally reads 2 of 2 and the job
        // fails.
        if (wanted && !wanted(ctx, face, i)) continue;
        kx_tally_before(&pass.tally);
        // `apply` runs while the argument is evaluated, so it falls between the two tally calls.
        // Each face is pasted into the same pass.result, on top of the faces done before it.
        kx_tally_after(&pass.tally, apply(ctx, face, pass.result.get()));
    }
}

kx_face_pass kx_process_faces(const kx_engine &engine, const kx_settings &set, const kx_image *image,
                              bool (*apply)(void *, const kx_face *, kx_image *), void *ctx,
                              bool (*wanted)(void *, kx_face *, int), bool *missing_model) {
    auto faces = kx_new_face_list();
    kx_face_pass pass = kx_find_faces(engine, set, image, faces.get());
    kx_apply_faces(engine, image, faces.get(), pass, apply, ctx, wanted, missing_model);
    return pass;
}

// The order of the tests matters: a pass that ran out of memory or could not detect also has found
// at 0, and would otherwise be reported as having no face. `detect_text` is used as a format and
// needs one %s for the reason; `no_face_text` is printed as plain text.
bool kx_face_pass_failed(const kx_face_pass &pass, const char *detect_text, const char *no_face_text,
                         const char *processor) {
    if (pass.out_of_memory) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return true;
    }
    if (pass.detect_failed) {
        kx_fail(KESTRIX_E_MODEL, detect_text, pass.tally.reason);
        return true;
    }
    if (pass.found == 0 && no_face_text) {
        kx_fail(KESTRIX_E_NO_FACE, "%s", no_face_text);
        return true;
    }
    return kx_tally_finish(pass.tally, processor) != 0;
}

// ---- the jobs on images in memory ------------------------------------------------------------

// The swap job: the best face of `source` into every face of `target`. `faces` receives the
// target's face count.
image_ptr kx_swap_image(kx_engine &engine, const kx_settings &set, const kx_image *source,
                      const kx_image *target, int *faces) {
    *faces = 0;
    auto source_face = kx_new_face();
    if (!source_face) {
        kx_fail(KESTRIX_E_MEMORY, "%s", KX_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // The target's detection runs while the source is analysed: neither needs the other.
    auto target_faces = kx_new_face_list();
    // Declared after target_faces, so it is destroyed first. A future from std::async waits for
    // its thread when destroyed, so the list outlives the detection that writes to it on every way
    // out.
    std::future<kx_face_pass> found;
    try {
        // launch::async asks for a real thread; the default policy could put the work off until
        // get(), and nothing would run side by side.
        found = std::async(std::launch::async, [&] { return kx_find_faces(engine, set, target, target_faces.get()); });
    } catch (const std::system_error &) {  // no thread to spare: one after the other
    }
    const int analysed = kx_analyse_best_face(engine, set, source, source_face.get());
    // The future is invalid if the launch threw, and detection then runs here. The result is
    // collected before the source's outcome is looked at; a source failure then wins, with its
    // text already set.
    kx_face_pass pass = found.valid() ? found.get() : kx_find_faces(engine, set, target, target_faces.get());
    if (analysed != 0) return nullptr;
    return kx_swap_found(engine, set, source, *source_face, target, target_faces.get(), pass, faces);
}

image_ptr kx_swap_found(const kx_engine &engine, const kx_settings &set, const kx_image *source,
                        const kx_face &source_face, const kx_image *target, kx_face_list *target_faces,
                        kx_face_pass &pass, int *faces) {
    swap_ctx ctx{&engine, &set, &source_face, source};
    kx_apply_faces(engine, target, target_faces, pass, swap_one, &ctx, nullptr, nullptr);
    *faces = pass.found;
    if (kx_face_pass_failed(pass, ERR_DETECT_TARGET, ERR_NO_FACE_TARGET, "Face swapper")) return nullptr;
    // A member reached through a reference is not moved by a plain return, hence the std::move.
    // The caller's pass is left without its image.
    return std::move(pass.result);
}

image_ptr kx_enhance_image(kx_engine &engine, const kx_settings &set, const kx_image *image, int *faces) {
    enhance_ctx ctx{&engine, &set};
    // Faces found and nothing to restore them with is a failure, checked once the faces are known.
    bool missing = false;
    kx_face_pass pass = kx_process_faces(engine, set, image, enhance_one, &ctx, nullptr,
                                         kx_model_loaded(engine.face_enhancer) ? nullptr : &missing);
    *faces = pass.found;
    // Has to be tested before kx_face_pass_failed: faces were found but none was tried, so that
    // function would see a success and the unrestored copy would be returned.
    if (missing) {
        kx_fail(KESTRIX_E_STATE, ERR_NO_ENHANCER, kx_enhancer_filename(set.enhancer));
        return nullptr;
    }
    if (kx_face_pass_failed(pass, ERR_DETECT_RUN, ERR_NO_FACE, "Face enhancer")) return nullptr;
    return std::move(pass.result);
}

// The modules set the failure texts (the cause where they know it).
image_ptr kx_colorize_image(kx_engine &engine, const kx_image *image, float blend) {
    return image_ptr(kx_colorize_run(engine, image, blend));
}

image_ptr kx_upscale_image(kx_engine &engine, const kx_image *image, int scale, float blend) {
    const kx_model *model = kx_engine_upscaler(engine, scale);
    if (!model) return nullptr;
    // The result is as much an image as a decoded file: past the budget before any tile runs.
    const int64_t budget = kx_engine_settings(engine).max_pixels;
    // A null image, or one that fails the size check, skips the budget test and goes on to
    // kx_upscale_run.
    if (image && kx_image_size_ok(image->width, image->height, 3)) {
        // Widened to 64 bits before multiplying, so a large side times the model's factor does not
        // overflow int.
        const int64_t w = (int64_t)image->width * model->variant, h = (int64_t)image->height * model->variant;
        // Compares by division, so the test itself cannot overflow. With a budget of 1000000 and h
        // = 600 the limit is 1666: w = 1666 passes with 999600 pixels, w = 1667 is refused with
        // 1000200.
        if (w > budget / h) {
            kx_fail(KESTRIX_E_LIMIT, ERR_UPSCALE_BUDGET, (long long)w, (long long)h, (long long)(w * h),
                    (long long)budget);
            return nullptr;
        }
    }
    return image_ptr(kx_upscale_run(engine, *model, image, blend));
}

const kx_model *kx_engine_upscaler(kx_engine &engine, int scale) {
    // The output geometry follows the scale, so it must be the model's own factor.
    if (scale != 2 && scale != 4) {
        kx_fail(KESTRIX_E_ARGUMENT, ERR_SCALE, scale);
        return nullptr;
    }
    // Declared before the guard and so destroyed after it: the held lines come out once the lock
    // is released.
    kx_log_hold lines;  // the load's lines, after the lock
    // Held across both the loaded test and the load, so two jobs asking for the same scale cannot
    // both fill the slot; the second finds it loaded.
    std::lock_guard<std::mutex> guard(engine.upscaler_lock);
    kx_model &slot = scale == 4 ? engine.upscaler_x4 : engine.upscaler_x2;
    // A loaded slot is only released under the exclusive hold, so it stays valid for the job.
    if (kx_model_loaded(slot)) return &slot;
    char path[kPathSize];
    if (kx_build_model_path(engine, path, sizeof path, scale == 4 ? kestrix_model_file("upscaler", "4") : kestrix_model_file("upscaler", "2")) != 0)
        return nullptr;
    if (kx_upscaler_load(engine, slot, path, scale) != 0) {
        kx_fail(KESTRIX_E_MODEL, ERR_LOAD_UPSCALER, path);
        return nullptr;
    }
    return &slot;
}
