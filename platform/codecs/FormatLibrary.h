#pragma once
// libavformat, opened when a writer of a whole container first needs it. Playing decodes with libavcodec
// alone; linked into the program, libavformat would bring some thirty more libraries (network protocols,
// TLS, disc images) into every start.
extern "C" {
#include <libavformat/avformat.h>
}

namespace vokt::codecs
{

struct FormatLibrary {
    decltype(&avformat_alloc_output_context2) alloc_output_context2 = nullptr;
    decltype(&avformat_free_context) free_context = nullptr;
    decltype(&avformat_new_stream) new_stream = nullptr;
    decltype(&avformat_write_header) write_header = nullptr;
    decltype(&av_interleaved_write_frame) interleaved_write_frame = nullptr;
    decltype(&av_write_trailer) write_trailer = nullptr;
    decltype(&avio_alloc_context) io_alloc_context = nullptr;
    decltype(&avio_context_free) io_context_free = nullptr;
    decltype(&avio_flush) io_flush = nullptr;
    decltype(&av_guess_format) guess_format = nullptr;
    decltype(&avformat_query_codec) query_codec = nullptr;
    decltype(&avformat_get_riff_audio_tags) get_riff_audio_tags = nullptr;
    decltype(&av_codec_get_id) codec_get_id = nullptr;
};

// The library's functions, every one present; null when the library cannot be opened. Any thread.
const FormatLibrary *Avformat();

} // namespace vokt::codecs
