/*
 * Loads libavformat at run time and fills a single table of function pointers from it. Avformat
 * makes the attempt on its first call and hands the same answer to every later one, a failure
 * included, so a library that could not be opened is not tried again.
 */
#include "platform/codecs/FormatLibrary.h"

#include <dlfcn.h>

#include <string>

namespace vokt::codecs
{

namespace
{

template <class F> bool BindFormatFunction(void *lib, const char *name, F &fn)
{
    // F is deduced from the table's field, so the untyped address gets the signature declared in
    // the library's header.
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

FormatLibrary *OpenFormatLibrary()
{
    // The major version the program was built against: the same interface.
    const std::string name = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
    // RTLD_LOCAL keeps the library's symbols out of the global lookup; they are reached through
    // the table.
    void *lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!lib)
        return nullptr;
    static FormatLibrary f; // kept open for the life of the process
    // The chain stops at the first name not found and the answer is then null, so callers need not
    // test single pointers.
    const bool all = BindFormatFunction(lib, "avformat_alloc_output_context2", f.alloc_output_context2) &&
                     BindFormatFunction(lib, "avformat_free_context", f.free_context) &&
                     BindFormatFunction(lib, "avformat_new_stream", f.new_stream) &&
                     BindFormatFunction(lib, "avformat_write_header", f.write_header) &&
                     BindFormatFunction(lib, "av_interleaved_write_frame", f.interleaved_write_frame) &&
                     BindFormatFunction(lib, "av_write_trailer", f.write_trailer) &&
                     BindFormatFunction(lib, "avio_alloc_context", f.io_alloc_context) &&
                     BindFormatFunction(lib, "avio_context_free", f.io_context_free) &&
                     BindFormatFunction(lib, "avio_flush", f.io_flush) &&
                     BindFormatFunction(lib, "av_guess_format", f.guess_format) &&
                     BindFormatFunction(lib, "avformat_query_codec", f.query_codec) &&
                     BindFormatFunction(lib, "avformat_get_riff_audio_tags", f.get_riff_audio_tags) &&
                     BindFormatFunction(lib, "av_codec_get_id", f.codec_get_id);
    return all ? &f : nullptr;
}

} // namespace

const FormatLibrary *Avformat()
{
    // Initialisation of a local static runs once, and threads arriving meanwhile wait for it.
    static const FormatLibrary *const lib = OpenFormatLibrary();
    return lib;
}

} // namespace vokt::codecs
