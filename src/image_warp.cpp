// Face alignment geometry: five-point similarity estimate, affine inversion, bilinear sampling,
// warping a frame into a crop and pasting a processed crop back through a soft mask.
// Keeps no state; all per-pixel arithmetic is single precision in a fixed order, so every
// path (scalar or vector) gives the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal.h"

// Five-point templates as fractions of the crop's width (x) and height (y).
extern "C" {
// Five x, y pairs in a row, multiplied by the crop size before fitting: at 112 pixels wide the
// first x is 0.34191608 * 112, about 38.29.
const float WARP_TEMPLATE_ARCFACE_112_V2[10] = {
    0.34191608f, 0.4615741f, 0.65653396f, 0.45983392f, 0.500225f,
    0.6405054f,  0.37097588f, 0.82469195f, 0.63151693f, 0.8232509f,
};
const float WARP_TEMPLATE_ARCFACE_128_V2[10] = {
    0.36167657f, 0.40387735f, 0.6369672f, 0.4023547f,  0.5001969f,
    0.5604422f,  0.38710392f, 0.7216055f, 0.6150773f, 0.72034454f,
};
const float WARP_TEMPLATE_FFHQ_512[10] = {
    0.37691677f, 0.46864665f, 0.622857f,  0.46912813f, 0.5012386f,
    0.61331904f, 0.39308822f, 0.725411f,  0.61150205f, 0.72490466f,
};
}

namespace {

// Below this the point spread (estimate) or the determinant (inversion) counts as zero.
constexpr double kSingularEps = 1e-10;
// The sampler keeps its point this far left of / above the last pixel centre.
constexpr float kEdgeInset = 1.001f;
constexpr int kFivePoints = 5;

// Matrices here are two rows of three: x' = m[0]*x + m[1]*y + m[2] and y' = m[3]*x + m[4]*y +
// m[5].
const float kIdentity[6] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};

void write_identity(float *out) { std::memcpy(out, kIdentity, sizeof(kIdentity)); }

}  // namespace

// Rows are packed without padding, so in a 4-wide, 3-channel image pixel (2, 1) starts at byte (4
// + 2) * 3 = 18. Widening to size_t before multiplying keeps large offsets out of int overflow.
// Bounds are the caller's duty.
uint8_t *kx_pixel(const kx_image *image, int x, int y) {
    return image->data + ((size_t)y * (size_t)image->width + (size_t)x) * (size_t)image->channels;
}

void sample_bilinear(const kx_image *image, float x, float y, uint8_t *out) {
    const int w = image->width;
    const int h = image->height;
    // Written as "not >= 0" so a NaN coordinate lands on the first pixel instead of
    // reaching the integer conversion; for every number this is the plain x < 0 test.
    if (!(x >= 0.0f)) x = 0.0f;
    if (!(y >= 0.0f)) y = 0.0f;
    // With w = 100, x = 99.5 becomes 98.999, which blends columns 98 and 99 almost wholly towards
    // 99. With w = 1 it becomes -0.001, which still truncates to column 0.
    if (x >= w - 1) x = w - kEdgeInset;
    if (y >= h - 1) y = h - kEdgeInset;
    const int x0 = (int)x;
    const int y0 = (int)y;
    int x1 = x0 + 1;
    int y1 = y0 + 1;
    // Needed for one-pixel images, and for very wide ones where the float inset rounds away and x0
    // is already the last column.
    if (x1 >= w) x1 = w - 1;
    if (y1 >= h) y1 = h - 1;
    const float fx = x - x0;
    const float fy = y - y0;
    const uint8_t *p00 = kx_pixel(image, x0, y0);
    const uint8_t *p10 = kx_pixel(image, x1, y0);
    const uint8_t *p01 = kx_pixel(image, x0, y1);
    const uint8_t *p11 = kx_pixel(image, x1, y1);
    for (int k = 0; k < image->channels; ++k) {
        const float v = p00[k] * (1 - fx) * (1 - fy) + p10[k] * fx * (1 - fy) +
                        p01[k] * (1 - fx) * fy + p11[k] * fx * fy;
        // The four weights add up to 1, so v stays within the byte range and adding a half before
        // truncating rounds to nearest.
        out[k] = (uint8_t)(v + 0.5f);
    }
}

// Least-squares fit of rotation, uniform scale and shift taking src to dst, without mirroring or
// shear. Points (0,0), (2,0) going to (1,1), (1,5) give p = 0, q = 2, tx = 1, ty = 1, so x' = -2y
// + 1 and y' = 2x + 1.
void kx_estimate_affine(const float *src, const float *dst, int n, float *out) {
    if (!out) return;
    if (!src || !dst || n < 1) {  // no points: nothing to fit, and N = 0 would divide by zero
        write_identity(out);
        return;
    }
    double ssx = 0, ssy = 0, sdx = 0, sdy = 0, ssxx = 0, ssyy = 0, a = 0, b = 0;
    for (int i = 0; i < n; ++i) {
        const float sx = src[2 * i], sy = src[2 * i + 1];
        const float dx = dst[2 * i], dy = dst[2 * i + 1];
        ssx += sx;
        ssy += sy;
        sdx += dx;
        sdy += dy;
        ssxx += sx * sx;
        ssyy += sy * sy;
        a += sx * dx + sy * dy;
        b += sx * dy - sy * dx;
    }
    const double count = n;
    // Sum of squared distances of the source points from their centroid, taken from running sums:
    // for (0,0) and (2,0) it is 4 - 4/2 = 2. Points without spread fix no scale or angle, hence
    // the identity.
    const double den = (ssxx + ssyy) - (ssx * ssx + ssy * ssy) / count;
    if (std::fabs(den) < kSingularEps) {
        write_identity(out);
        return;
    }
    const double p = (a - (ssx * sdx + ssy * sdy) / count) / den;
    const double q = (b - (ssx * sdy - ssy * sdx) / count) / den;
    const double tx = (sdx - p * ssx + q * ssy) / count;
    const double ty = (sdy - q * ssx - p * ssy) / count;
    const float qf = (float)q;
    out[0] = (float)p;
    out[1] = -qf;
    out[2] = (float)tx;
    out[3] = qf;
    out[4] = (float)p;
    out[5] = (float)ty;
}

// A null or singular matrix yields the identity with no error signal. Scale 2 with shift (10, 4)
// inverts to scale 0.5 with shift (-5, -2).
void kx_invert_affine(const float *m, float *out) {
    if (!out) return;
    if (!m) {
        write_identity(out);
        return;
    }
    // Copying all inputs first lets out be the same array as m.
    const float m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5];
    const float det = m0 * m4 - m1 * m3;
    if (std::fabs((double)det) < kSingularEps) {
        write_identity(out);
        return;
    }
    const float r = 1.0f / det;
    out[0] = m4 * r;
    out[1] = -m1 * r;
    out[2] = (m1 * m5 - m4 * m2) * r;
    out[3] = -m3 * r;
    out[4] = m0 * r;
    out[5] = (m3 * m2 - m0 * m5) * r;
}

// m maps image to output coordinates. Walking the output pixels through the inverse gives each one
// a value, where pushing source pixels forward could leave holes. The result is a new image.
kx_image *kx_warp_affine(const kx_image *image, const float *m, int width, int height) {
    if (!image || !image->data || !m || image->width < 1 || image->height < 1) return nullptr;
    kx_image *out = kx_image_create(width, height, image->channels);
    if (!out) return nullptr;
    float inv[6];
    kx_invert_affine(m, inv);
    const int channels = image->channels;
    for (int y = 0; y < height; ++y) {
        uint8_t *row = out->data + (size_t)y * (size_t)width * (size_t)channels;
        const float ry = inv[1] * y;
        const float ryy = inv[4] * y;
        for (int x = 0; x < width; ++x) {
            // Float addition is not associative, so regrouping these terms can change output
            // bytes.
            const float sx = inv[2] + (inv[0] * x + ry);
            const float sy = inv[5] + (inv[3] * x + ryy);
            sample_bilinear(image, sx, sy, row + (size_t)x * (size_t)channels);
        }
    }
    return out;
}

// m maps frame to crop coordinates, the same direction kx_warp_affine takes, so it is used
// uninverted. The mask holds one float per crop pixel, row by row. The blend happens in a clone,
// leaving frame unchanged.
kx_image *kx_paste_back(const kx_image *frame, const kx_image *crop, const float *mask,
                        const float *m) {
    if (!frame || !crop || !mask || !m || !frame->data || !crop->data) return nullptr;
    // The blend reads as many crop channels as the frame has.
    if (crop->channels != frame->channels) return nullptr;
    kx_image *out = kx_image_clone(frame);
    if (!out) return nullptr;
    const int fw = frame->width, fh = frame->height, channels = frame->channels;
    const int cw = crop->width, ch = crop->height;
    const float xmax = (float)(cw - 1), ymax = (float)(ch - 1);
    for (int y = 0; y < fh; ++y) {
        const float ry = m[1] * y;
        const float ryy = m[4] * y;
        for (int x = 0; x < fw; ++x) {
            const float cx = m[2] + (m[0] * x + ry);
            const float cy = m[5] + (m[3] * x + ryy);
            // The strict upper bounds keep x0 + 1 and y0 + 1 inside crop and mask, so no clamping
            // follows: a 512-wide crop accepts cx below 511, making x0 at most 510. NaN fails the
            // test too, and a crop one pixel wide or high pastes nothing.
            if (!(cx >= 0.0f && cx < xmax && cy >= 0.0f && cy < ymax)) continue;
            uint8_t *px = kx_pixel(out, x, y);
            const int x0 = (int)cx, y0 = (int)cy;
            const float fx = cx - x0, fy = cy - y0;
            const float *mr0 = mask + (size_t)y0 * (size_t)cw;
            const float *mr1 = mr0 + cw;
            float wgt = mr0[x0] * (1 - fx) * (1 - fy) + mr0[x0 + 1] * fx * (1 - fy) +
                        mr1[x0] * (1 - fx) * fy + mr1[x0 + 1] * fx * fy;
            // The negated test also turns a NaN weight into 0, which leaves the frame pixel as it
            // was.
            if (!(wgt >= 0.0f)) wgt = 0.0f;
            if (wgt > 1.0f) wgt = 1.0f;
            const uint8_t *p00 = kx_pixel(crop, x0, y0);
            const uint8_t *p10 = p00 + channels;
            const uint8_t *p01 = p00 + (size_t)cw * (size_t)channels;
            const uint8_t *p11 = p01 + channels;
            for (int k = 0; k < channels; ++k) {
                const float v = p00[k] * (1 - fx) * (1 - fy) + p10[k] * fx * (1 - fy) +
                                p01[k] * (1 - fx) * fy + p11[k] * fx * fy;
                // The crop sample is rounded to a byte before blending, and merging the two
                // roundings would alter results. With sk = 200, px = 100 and wgt = 0.25 the sum is
                // 125.5, stored as 125.
                const uint8_t sk = (uint8_t)(v + 0.5f);
                px[k] = (uint8_t)(sk * wgt + px[k] * (1 - wgt) + 0.5f);
            }
        }
    }
    return out;
}

kx_image *kx_warp_face_by_landmarks(const kx_image *image, const float *points,
                                    const float *tmpl, int width, int height, float *m_out) {
    if (!image || !points || !tmpl) return nullptr;
    float dst[2 * kFivePoints];
    for (int i = 0; i < kFivePoints; ++i) {
        dst[2 * i] = tmpl[2 * i] * width;
        dst[2 * i + 1] = tmpl[2 * i + 1] * height;
    }
    float m[6];
    kx_estimate_affine(points, dst, kFivePoints, m);
    // Stored before warping, so the caller has the matrix even if the warp returns null;
    // kx_paste_back accepts it unchanged.
    if (m_out) std::memcpy(m_out, m, sizeof(m));
    return kx_warp_affine(image, m, width, height);
}
