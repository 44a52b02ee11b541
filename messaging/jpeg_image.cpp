/*
 * Compresses an RGB bitmap to JPEG bytes and decompresses JPEG bytes back into an RGB bitmap, both
 * entirely in memory. Each function installs an error manager whose fatal-error callback longjmps
 * back to a setjmp point in that function, which destroys the codec object and returns nothing,
 * while libjpeg's messages go to a no-op callback. Encoding writes into a buffer that libjpeg
 * allocates through jpeg_mem_dest, which is copied into a string and freed. Decoding reads the
 * caller's bytes and fills the bitmap one scanline at a time.
 */
#include "messaging/jpeg_image.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace lm {

namespace {

// libjpeg reports fatal errors through a callback that must not return: jump back instead.
struct TJpegError {
    // base must stay the first member: info->err points at it, and OnJpegError casts that pointer
    // back to the whole struct to reach jump.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which ends the process; control resumes at the setjmp in
// EncodeJpeg or DecodeJpeg with the value 1.
void OnJpegError(j_common_ptr info) {
    std::longjmp(reinterpret_cast<TJpegError*>(info->err)->jump, 1);
}

// Discards warnings and error texts that libjpeg would otherwise print to stderr.
void QuietOutput(j_common_ptr) {}

}  // namespace

std::optional<std::string> EncodeJpeg(const TBitmap& bitmap, int quality) {
    if (!bitmap.IsValid()) {
        return std::nullopt;
    }
    jpeg_compress_struct info{};
    TJpegError error{};
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = OnJpegError;
    error.base.output_message = QuietOutput;
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    // setjmp returns 0 on the first pass; a nonzero return means a later libjpeg call failed, so
    // the compressor and any output buffer already allocated are released.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return std::nullopt;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = static_cast<JDIMENSION>(bitmap.width);
    info.image_height = static_cast<JDIMENSION>(bitmap.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // TRUE keeps the quantization table entries within baseline range.
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // Bytes per row, e.g. width 100 gives 300, so row r starts at r * 300; IsValid guarantees that
    // height such rows exist.
    const std::size_t stride = static_cast<std::size_t>(bitmap.width) * 3;
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(bitmap.rgb.data() + info.next_scanline * stride);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The output buffer came from malloc inside libjpeg, so it is copied into the string and then
    // freed.
    std::string result(reinterpret_cast<const char*>(out), outSize);
    std::free(out);
    return result;
}

std::optional<TBitmap> DecodeJpeg(const void* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return std::nullopt;
    }
    jpeg_decompress_struct info{};
    TJpegError error{};
    info.err = jpeg_std_error(&error.base);
    error.base.error_exit = OnJpegError;
    error.base.output_message = QuietOutput;
    TBitmap bitmap;
    // Reached after a failure in the header or in the data; the partly filled bitmap is dropped.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return std::nullopt;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, static_cast<const unsigned char*>(data), static_cast<unsigned long>(size));
    jpeg_read_header(&info, TRUE);
    // Requests three bytes per pixel, the layout TBitmap expects, whatever the stored colour
    // space.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output dimensions are only known after jpeg_start_decompress.
    bitmap.width = static_cast<int>(info.output_width);
    bitmap.height = static_cast<int>(info.output_height);
    bitmap.rgb.resize(static_cast<std::size_t>(bitmap.width) * bitmap.height * 3);
    const std::size_t stride = static_cast<std::size_t>(bitmap.width) * 3;
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = bitmap.rgb.data() + info.output_scanline * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return bitmap;
}

}  // namespace lm
