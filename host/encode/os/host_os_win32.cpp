// Win32: LoadLibraryA beside the executable, and the module's OutputDebugStringA lines
// caught in-process: the call raises DBG_PRINTEXCEPTION_C, which a vectored handler takes.
#include "os/host_os.h"

#include <fcntl.h>
#include <io.h>
#include <mbstring.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// A vectored handler is given no argument of its own, so the sink reaches on_exception through
// this global, which capture_trace_lines sets.
void (*traceSink)(const char *, size_t) = nullptr;

// "error N: the system's sentence", without its line end and full stop.
std::string system_error_text(DWORD code) {
    char text[256] = "";
    // Without IGNORE_INSERTS, a message holding %1 would make the call look for arguments that are
    // not passed. On failure the text stays empty and only the number is reported.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                   nullptr);
    std::string reason = text;
    while (!reason.empty() &&
           (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' || reason.back() == '.'))
        reason.pop_back();
    return "error " + std::to_string(code) + (reason.empty() ? "" : ": " + reason);
}

LONG CALLBACK on_exception(PEXCEPTION_POINTERS info) {
    const EXCEPTION_RECORD *record = info->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    // The length counts the terminating zero.
    size_t length = static_cast<size_t>(record->ExceptionInformation[0]);
    const char *text = reinterpret_cast<const char *>(record->ExceptionInformation[1]);
    void (*sink)(const char *, size_t) = traceSink;
    // Without a sink the line goes on to a debugger, as it would without this handler.
    if (sink == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    if (text != nullptr) sink(text, length > 0 ? length - 1 : 0);
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

namespace host_os {

const char *const kModuleFileName = "Velostra.dll";

std::string kernel_file_name(const char *base) { return std::string(base) + ".dll"; }

bool executable_directory(std::string &directory) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A path that does not fit is cut and the return value equals the buffer size, so MAX_PATH
    // itself means failure.
    if (length == 0 || length >= MAX_PATH) return false;
    // In a double-byte code page the second byte of a character can be 0x5C, which a bytewise
    // search would take for a backslash.
    unsigned char *slash = _mbsrchr(reinterpret_cast<unsigned char *>(path), '\\');
    if (slash == nullptr) return false;
    // The separator is kept, so a file name can be appended directly: C:\bin\tool.exe gives
    // C:\bin\.
    directory.assign(path, reinterpret_cast<char *>(slash) + 1);
    return true;
}

bool file_exists(const std::string &path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

Library load_library(const std::string &path, std::string &error) {
    // No message boxes for a library that fails to load; the caller reports it.
    UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryA(path.c_str());
    // Read before SetErrorMode runs, since a later system call may replace the thread's last
    // error.
    DWORD code = GetLastError();
    SetErrorMode(previous);
    if (library == nullptr) error = system_error_text(code);
    return library;
}

void *find_symbol(Library library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

const char *const kAvcodecFileName = "avcodec-53.dll";

// Empty when the module is not loaded in this process or its path does not fit the buffer.
std::string loaded_library_path(const char *fileName) {
    HMODULE library = GetModuleHandleA(fileName);  // takes no reference
    char path[MAX_PATH];
    DWORD length = library != nullptr ? GetModuleFileNameA(library, path, MAX_PATH) : 0;
    return length > 0 && length < MAX_PATH ? std::string(path, length) : std::string();
}

std::string file_version(const std::string &path) {
    DWORD unused = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &unused);
    if (size == 0) return "";
    std::string block(size, '\0');
    // VerQueryValueA points this into block, so it is valid only while block lives.
    VS_FIXEDFILEINFO *info = nullptr;
    UINT infoSize = 0;
    if (!GetFileVersionInfoA(path.c_str(), 0, size, block.data()) ||
        !VerQueryValueA(block.data(), "\\", reinterpret_cast<void **>(&info), &infoSize) ||
        infoSize < sizeof *info)
        return "";
    // The version is four 16-bit numbers packed in two double words: 0x00010002 and 0x00030004
    // read as 1.2.3.4.
    return std::to_string(HIWORD(info->dwFileVersionMS)) + "." + std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(info->dwFileVersionLS)) + "." + std::to_string(LOWORD(info->dwFileVersionLS));
}

// Gives -1 on failure and for anything but a regular file, such as a pipe or a console.
int64_t file_size(FILE *file) {
    struct _stati64 info;
    if (_fstati64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return -1;
    return static_cast<int64_t>(info.st_size);
}

void set_binary_mode(FILE *file) { _setmode(_fileno(file), _O_BINARY); }

// WriteFile on the handle itself: no text-mode translation, and the system's own reason.
bool write_standard_output(const uint8_t *data, size_t size, std::string &error) {
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        error = "this process has no standard output";
        return false;
    }
    while (size > 0) {
        // WriteFile takes a 32-bit count, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // needs at least three calls.
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size), written = 0;
        if (!WriteFile(output, data, chunk, &written, nullptr)) {
            error = system_error_text(GetLastError());
            return false;
        }
        // A success that moves no bytes would otherwise repeat the loop forever.
        if (written == 0) {
            error = "nothing was written";
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

namespace {

// A view per request, aligned down to the allocation granularity; the oldest of the last
// kKept goes when a new one comes, which keeps a held picture and the one read after it.
class FileViews : public MappedStream {
public:
    // Takes ownership of the mapping handle, which the destructor closes after unmapping the views
    // still held.
    FileViews(HANDLE mapping, uint64_t size) : mapping_(mapping), size_(size) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        granularity_ = info.dwAllocationGranularity;
        page_ = info.dwPageSize;
    }
    ~FileViews() override {
        for (void *view : views_)
            if (view != nullptr) UnmapViewOfFile(view);
        CloseHandle(mapping_);
    }
    uint64_t size() const override { return size_; }
    const uint8_t *view(uint64_t position, size_t length) override {
        // A view may start only at a multiple of the granularity. With 65536, position 200000 maps
        // from 196608 and the wanted bytes begin 3392 into the view.
        uint64_t start = position - position % granularity_;
        size_t lead = static_cast<size_t>(position - start);
        void *base = MapViewOfFile(mapping_, FILE_MAP_READ, static_cast<DWORD>(start >> 32),
                                   static_cast<DWORD>(start), lead + length);
        if (base == nullptr) return nullptr;
        // The new view is mapped before the oldest is dropped, so a failed call leaves earlier
        // pointers valid. With three slots, the fourth successful call unmaps the first view.
        if (views_[next_] != nullptr) UnmapViewOfFile(views_[next_]);
        views_[next_] = base;
        next_ = (next_ + 1) % kKept;
        const uint8_t *data = static_cast<const uint8_t *>(base) + lead;
        // Fault the pages in here, on the reading thread, rather than in the encode's copy.
        const volatile uint8_t *pages = data;
        for (size_t offset = 0; offset < length; offset += page_) static_cast<void>(pages[offset]);
        return data;
    }

private:
    static constexpr int kKept = 3;
    HANDLE mapping_;
    uint64_t size_;
    DWORD granularity_, page_;
    void *views_[kKept] = {};
    int next_ = 0;
};

}  // namespace

const bool kMappingTakesAViewPerPicture = true;

std::unique_ptr<MappedStream> map_file(FILE *file) {
    int64_t size = file_size(file);
    // An empty file cannot be mapped, and a pipe has size -1 here; both give null.
    if (size <= 0) return nullptr;
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    // A maximum size of zero takes the file's current length. The file handle still belongs to the
    // FILE and is not closed here.
    HANDLE mapping = CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return nullptr;
    return std::make_unique<FileViews>(mapping, static_cast<uint64_t>(size));
}

bool is_terminal(FILE *file) { return _isatty(_fileno(file)) != 0; }

void capture_trace_lines(void (*sink)(const char *, size_t)) {
    static bool installed = false;
    traceSink = sink;
    if (!installed && sink != nullptr) installed = AddVectoredExceptionHandler(1, on_exception) != nullptr;
}

}  // namespace host_os
