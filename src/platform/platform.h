// The platform seam: everything that differs between Windows and POSIX.
// Portable code includes only this header (and the portable utf8.h). Each concern is defined by twin
// files, <concern>-posix.cpp (or -linux.cpp) and <concern>-win32.cpp, and
// CMake picks one side. No platform types appear here. Texts are UTF-8;
// the Win32 side converts to UTF-16 and calls the wide APIs.
//
// Error texts: a failed call reads "call(argument): system message" (each
// side's step_error), and the caller puts its own "Failed to ..." in front.
// Where an operation says so (files, standard output, the listening
// socket's set-up) the text is the system's message alone, since the
// caller's words name the file or the step already.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk::platform {

// ---- Text and paths ------------------------------------------------------

// Paths built from UTF-8 text, and back. On Windows a plain
// std::filesystem::path(std::string) would go through the ANSI code page.
std::filesystem::path path_from_utf8(const std::string& text);
// Lossy: invalid sequences become U+FFFD.
std::string path_to_utf8(const std::filesystem::path& path);
// nullopt when the path is not valid Unicode.
std::optional<std::string> path_to_utf8_strict(const std::filesystem::path& p);

// Process-wide set-up for main(): binary stdout/stderr (no "\r\n" rewriting)
// and, on Windows, UTF-8 arguments from the wide command line.
std::vector<std::string> init_process(int argc, char** argv);

// "<what>: <system message>" for the calling thread's last OS error.
std::string last_error_text(const std::string& what);

// ---- Environment ---------------------------------------------------------

// nullopt when unset or not valid Unicode. The empty text is a value.
std::optional<std::string> get_env(const std::string& name);
// Returns false and fills *err on failure.
bool set_env(const std::string& name, const std::string& value,
             std::string* err);
bool unset_env(const std::string& name);
// Counts the changes made through set_env and unset_env, so that what is
// worked out from the environment can be kept until the next change.
std::uint64_t environment_generation();
// Every variable as (name, value), in the order the system lists them.
std::vector<std::pair<std::string, std::string>> environment();

// The directory the platform's own convention gives for a user's data:
// POSIX $XDG_DATA_HOME (when set, non-empty and absolute), else
// $HOME/.local/share. Windows has no such convention here (nullopt). *why
// says what is missing when nullopt.
std::optional<std::filesystem::path> user_data_dir(std::string* why);

// The user's home directory as the platform names it: POSIX $HOME, Windows
// %USERPROFILE%. nullopt when unset or not valid Unicode.
std::optional<std::string> user_home_dir();

// ---- Files ---------------------------------------------------------------

// Like std::filesystem::create_directories, but directories created here are
// private to the user: POSIX mode 0700; on Windows a protected DACL that lets
// in only the user, SYSTEM and Administrators, inherited by what is created
// below. Directories that exist already are left as they are. Succeeds when
// the path already is a directory (also when another process created it
// first). False with *err, the system's message alone.
bool create_private_directories(const std::filesystem::path& dir,
                                std::string* err);

// The form of path that the system's file calls accept at any length. On
// Windows an absolute path beyond the classic 260-character limit (248 for
// directories) gets the extended-length prefix \\?\ (\\?\UNC\ for shares);
// paths that already carry a prefix, shorter paths and every POSIX path come
// back unchanged. Callers keep the plain path for display.
std::filesystem::path long_path(const std::filesystem::path& path);

// Whether two names (UTF-8 path components) name one entry, compared the
// way the file system compares them: byte for byte on POSIX; on Windows
// without regard to case (CompareStringOrdinal, case ignored), so "Alice"
// and "alice" are one file there.
bool same_file_name(const std::string& a, const std::string& b);

// What keeps name (one path component, UTF-8) from naming a file of its own
// here, worded to follow "must not": "contain '/'", "be a reserved device
// name"; nullopt when nothing does. POSIX refuses only "", ".", "..", '/'
// and NUL; Windows also control characters, \ : " < > | ? *, device names
// such as "CON" or "com1.txt", and a final '.' or ' ' (which it drops).
std::optional<std::string> file_name_problem(const std::string& name);

// Whether the file system reports an entry at path; one that cannot be
// examined counts as none.
bool entry_exists(const std::filesystem::path& path);

// What is at path itself, a final link not followed. On Windows a symbolic
// link or junction counts as a link; other reparse points (cloud or
// deduplicated files) count as what they hold.
enum class EntryKind { missing, regular, directory, link, fifo, device, other };
EntryKind entry_kind(const std::filesystem::path& path);
// "a FIFO, not a regular file" and the like, for what is not a regular file.
std::string not_regular_text(EntryKind kind);

// Why a directory that zelk keeps its files in cannot be trusted, nullopt
// when it can (or when nothing is there). POSIX: it must belong to the
// effective user and must not be writable by group or others; read and
// search rights for others are the user's choice. The text names the
// fault: "is owned by uid 65534, not by this user (uid 0)", "is writable by
// group or others (mode 0777)". Windows relies on the DACL of the
// directories it creates and always gives nullopt.
std::optional<std::string> untrusted_directory_problem(
    const std::filesystem::path& dir);

// Removes the file (not a directory) at path. False with *err, the system's
// message alone, when it could not; a missing file is such a failure too.
bool remove_file(const std::filesystem::path& path, std::string* err);
// Removes an empty directory; false with *err as above.
bool remove_directory(const std::filesystem::path& path, std::string* err);

// Names of a directory's entries ("." and ".." left out), in the order the
// system lists them. nullopt with *err (the system's message alone) when
// the directory cannot be read.
std::optional<std::vector<std::filesystem::path>> list_directory(
    const std::filesystem::path& dir, std::string* err);

// Removes the files of dir whose names (UTF-8) select picks, each failure
// ignored. dir itself must be a directory, not a link to one (the names are
// removed relative to the directory opened once, so a link swapped in
// meanwhile is not followed either); otherwise false with *err, which for
// a link is "a symbolic link, not a directory".
bool remove_files_in(const std::filesystem::path& dir,
                     bool (*select)(const std::string& name), std::string* err);

// A file open for reading. Every file is opened with read, write and delete
// sharing, so holding one open does not stop another process from rewriting
// or removing it. Windows still refuses a classic rename onto a file while
// any handle to it is open (only POSIX-semantics renames pass), so a file
// that others replace is held open as rarely and briefly as possible.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Everything from the current position to the end; nullopt with *err.
  virtual std::optional<std::string> read_rest(std::string* err) = 0;
};
std::unique_ptr<ReadableFile> open_for_reading(
    const std::filesystem::path& path, std::string* err);

// Whole-file read and write (create or truncate), with the sharing above.
// *err is the system's message alone, for the caller to wrap. Only regular
// files are read or written: a FIFO or device is opened without waiting and
// refused with not_regular_text. Reads follow links; writes never follow a
// final link (refused with "a symbolic link, not a regular file"). Files
// created here are private to the user (POSIX 0600).
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::string* err);
bool write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                      std::string* err);
// Creates an empty private file at path unless something is there already
// (which is left untouched, whatever it is); never follows a final link.
bool create_file_if_missing(const std::filesystem::path& path,
                            std::string* err);

// Renames from onto to, replacing an existing file. On Windows another
// process may hold the target open without delete sharing, or a scanner may
// hold either file for a moment; such refusals (sharing violation, access
// denied) are retried for a short bounded time before the error is returned.
// *err is the system's message alone.
bool rename_replacing(const std::filesystem::path& from,
                      const std::filesystem::path& to, std::string* err);

// Flushes the file to stable storage. False, with *err, when it cannot be
// opened or the system reports that its data may not have reached the disk
// (a late write error, say).
bool sync_file(const std::filesystem::path& path, std::string* err = nullptr);

// Makes a rename onto target durable, best effort: POSIX flushes the
// directory; Windows, which has no flush for one directory's entries,
// flushes the file under its new name.
void sync_rename(const std::filesystem::path& target);

// Identity of the file a path names now (device + inode, or volume serial +
// 128-bit file id, or + 64-bit file index where the file system has no
// 128-bit ids). nullopt when nothing is there or it cannot be examined.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::uint64_t index_high = 0;  // upper half of a 128-bit id, else 0
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// What a path names now, to tell whether a file changed since it was last
// read: identity, size and last-write time at the file system's full
// resolution (nanoseconds on POSIX, 100 ns on Windows). Whole-file
// replacement changes the identity even where the clock is coarse. nullopt
// when nothing is there or it cannot be examined. Windows looks by name and
// opens the file only while it is changing, since an open handle makes
// another process's replacement of the file fail.
struct FileState {
  FileIdentity identity;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // since the Unix epoch
  bool operator==(const FileState&) const = default;
};
std::optional<FileState> file_state(const std::filesystem::path& path);

// How an entry looks by name, taken without opening it (a link itself, not
// followed): size, times (Windows creation and write; POSIX write and
// change) and the system's attributes (Windows file attributes; POSIX mode,
// device and inode). Looks
// that compare equal show no change; a same-looking replacement within one
// tick of the file system's clock goes unseen, so a look tells whether to
// look closer, never that two files are one. nullopt when nothing is there
// or it cannot be examined; *absent, when given, then says whether the
// system reported that nothing is there. On Windows a file that someone
// replaces with a classic rename is watched this way, since an open handle,
// however brief, can make the replacement fail.
struct FileLook {
  std::uint64_t size = 0;
  std::int64_t created = 0, written = 0, changed = 0;  // system's units
  std::uint64_t attributes = 0, device = 0, index = 0;
  bool operator==(const FileLook&) const = default;
};
std::optional<FileLook> look_by_name(const std::filesystem::path& path,
                                     bool* absent = nullptr);

// True where a file that some process holds open can still be deleted or
// replaced by another process (POSIX). Windows refuses such deletes, so
// long-lived handles there would block other processes' clean-up.
bool open_files_can_be_deleted();

// An exclusive advisory lock on a lock file, held until destruction. The
// lock file is created when missing and never removed. Blocks until the lock
// is free. Serialises read-modify-write cycles between processes.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
std::unique_ptr<FileLock> lock_file(const std::filesystem::path& path,
                                    std::string* err);
// Like lock_file, but waits at most wait for another holder to let go.
// nullptr on failure (*err filled) and on time-out (*err left empty).
std::unique_ptr<FileLock> try_lock_file(const std::filesystem::path& path,
                                        std::chrono::milliseconds wait,
                                        std::string* err);

// A lock that says its holder owns something for as long as it lives (the
// one listener of an id): the system lets go of it when the holder dies,
// however it ends, so it never outlives its owner. Exclusive between owners
// (FileLock is a separate kind). Unlike a FileLock, the file's bytes stay
// readable by others while it is held (Windows locks a byte far past them),
// so the file can name its owner.
class OwnerLock {
 public:
  virtual ~OwnerLock() = default;
  // Replaces the file's content; false with *err.
  virtual bool set_content(std::string_view text, std::string* err) = 0;
};
// Takes the owner lock of path, creating the file when missing, waiting at
// most wait while another process holds it or tests it. nullptr on time-out
// (*err left empty) and on failure (*err filled).
std::unique_ptr<OwnerLock> take_owner_lock(const std::filesystem::path& path,
                                           std::chrono::milliseconds wait,
                                           std::string* err);
enum class OwnerLockState { kFree, kHeld, kUnknown };
// Whether a process holds the owner lock of path now, tested without waiting
// and without creating the file (a missing file is free). The test holds a
// shared lock for an instant, which a taker rides out within its wait.
// kUnknown, with *err, when the file cannot be opened or tested.
OwnerLockState owner_lock_state(const std::filesystem::path& path,
                                std::string* err);

// ---- Clock and local time ------------------------------------------------

// Local broken-down time of a Unix second in the machine's time zone, with the
// UTC offset that applies at that instant (DST included). Works for every
// int64 epoch: where the system cannot convert (out of its range) the offset
// of the nearest convertible instant is used.
struct LocalTime {
  std::int64_t year = 1970;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int32_t utc_offset_seconds = 0;
};
LocalTime local_time(std::int64_t unix_seconds);
// Days since 1970-01-01 of a proleptic Gregorian date, and the date of such a
// day count (H. Hinnant's algorithms; exact for every year an int64 second
// can reach).
std::int64_t days_from_civil(std::int64_t year, int month, int day);
void civil_from_days(std::int64_t days, std::int64_t* year, int* month,
                     int* day);

// ---- Processes -----------------------------------------------------------

std::uint32_t current_pid();
// Whether a running process with that id can be opened (Windows:
// PROCESS_QUERY_LIMITED_INFORMATION and it has not ended; POSIX: kill(pid, 0)
// succeeds and it is not a zombie). A process that exists but refuses the
// access (EPERM) counts as not alive. Pid 0 is never alive.
bool process_alive(std::uint32_t pid);
// Whether pid is alive (as above) and runs an executable with the same file
// name as this process's (case-insensitively on Windows): a listener, where
// this process is one. A process whose executable cannot be read (another
// user's, say) does not.
bool process_runs_this_executable(std::uint32_t pid);

// One process, held from the moment it is opened, so that a later process
// given the same id is never taken for it (Linux: a pidfd; Windows: a process
// handle; elsewhere, or where the process cannot be opened so, process_alive
// asked again and again).
class ProcessWatch {
 public:
  virtual ~ProcessWatch() = default;
  // Whether the process has ended, waiting up to timeout. Ended means
  // exited with its files and sockets closed; not yet reaped by its parent
  // counts as ended.
  virtual bool wait_for_end(std::chrono::milliseconds timeout) = 0;
};
// A pid with no process behind it has ended at once.
std::unique_ptr<ProcessWatch> watch_process(std::uint32_t pid);

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_name;  // file name only, e.g. "claude.exe"
};
// Snapshot of all processes; nullopt when it cannot be taken.
std::optional<std::vector<ProcessEntry>> process_table();

// What executables' file names end in: ".exe" on Windows, else nothing.
// kWin32FileSystem: paths follow Win32 rules (MAX_PATH unless
// extended-length; for the names see file_name_problem).
#ifdef _WIN32
inline constexpr std::string_view kExecutableSuffix = ".exe";
inline constexpr bool kWin32FileSystem = true;
#else
inline constexpr std::string_view kExecutableSuffix = "";
inline constexpr bool kWin32FileSystem = false;
#endif

// Path of the running executable.
std::optional<std::filesystem::path> current_exe_path();

// Ends the whole process at once with status: flushes stdout and stderr
// and skips static destructors and atexit handlers, which other threads may
// still be using.
[[noreturn]] void exit_process(int status);

// A child process. The handle does not kill the child when destroyed.
struct SpawnOptions {
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> set_env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  // Where the child's standard streams go; empty path = the null device
  // (stdin) or inherit (stdout/stderr).
  std::filesystem::path stdin_file;
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  std::filesystem::path cwd;  // empty = the parent's
  // Windows: start a console program without a console (CREATE_NO_WINDOW),
  // as for helper tools. Ignored on POSIX.
  bool no_window = false;
};
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Exit status once the child has ended within the time, else nullopt.
  virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;
  virtual void kill() = 0;
};
std::unique_ptr<ChildProcess> spawn(const std::filesystem::path& exe,
                                    const std::vector<std::string>& args,
                                    const SpawnOptions& options,
                                    std::string* err);

// Starts exe with args and exactly env as its environment (this process's
// when env is empty), sharing this process's standard streams and console
// and nothing else, and waits for it without a time limit: the child takes
// this process's place in the foreground. Returns its exit status; on POSIX
// a death by signal gives 128 + the signal number, and a SIGINT, SIGTERM or
// SIGHUP that reaches this process meanwhile is passed on to the child. On
// Windows the child leaves this process's job where the job allows it.
// nullopt with *err, a text naming the failed step in the hand-off's own
// words: POSIX "Failed to execute <exe>: <system message>" (with the call
// that failed before the program could run), Windows "CreateProcessW failed
// (err=<code>)" and the like.
// started, when given, runs once the child exists and before the wait.
std::optional<int> run_in_foreground(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& env,
    std::string* err, const std::function<void()>& started = {});

// ---- Helper tools --------------------------------------------------------

// A helper tool's finished run: its exit status and its standard output.
struct ToolRun {
  int status = 0;
  std::string out;
};
// Runs a command-line tool the way helper tools are run: the program is
// looked up in the directories of PATH (absolute entries only, so never the
// current directory; ".exe" appended on Windows), with no standard input,
// standard error discarded and standard output captured; on Windows without
// a window. A run still going after `limit` is killed (on POSIX with the
// process group it was started in) and fails like one that cannot start:
// nullopt with *err.
std::optional<ToolRun> run_tool(const std::string& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds limit,
                                std::string* err);

// ---- Resolved paths ------------------------------------------------------

// The full path the system resolves for an existing file: absolute, every
// link followed, the names as stored (Windows: the final path of an open
// handle, with the "\\?\" prefix). nullopt when it cannot be resolved.
std::optional<std::filesystem::path> resolved_path(
    const std::filesystem::path& path);

// ---- Standard input ------------------------------------------------------

// Reads standard input to its end, but never more than max_bytes + 1 bytes:
// a result longer than max_bytes says there was more. Pipes and files give
// their bytes as they are; a Windows console gives the typed text as UTF-8
// (see console_input.h). nullopt with *err when it cannot be read.
std::optional<std::string> read_standard_input(std::size_t max_bytes,
                                               std::string* err);

// ---- Standard output -----------------------------------------------------

// Writes all of text to standard output, waiting while a full pipe drains.
// False with *err, the system's message alone, when it cannot be written
// (the reader is gone, the disk is full): the caller then knows that nobody got the text. Pipes and files get
// the UTF-8 bytes; a Windows console gets the same characters as UTF-16 (a
// character split across two writes is held back until it is whole), and
// its code page is never changed.
bool write_standard_output(const std::string& text, std::string* err);
// How a write that may be cut short came out.
enum class OutputWrite { kWritten, kFailed, kGivenUp };
// Like write_standard_output, but while standard output takes nothing more
// the wait ends as soon as waker (when given) is woken, or when give_up
// (when given, asked on this thread between short waits of at most
// kOutputCheckInterval) says so: kGivenUp, with part of text perhaps out.
// kFailed with *err as above.
inline constexpr std::chrono::milliseconds kOutputCheckInterval{100};
class Waker;
OutputWrite write_standard_output_or_give_up(
    const std::string& text, const Waker* waker,
    const std::function<bool()>& give_up, std::string* err);
// The same for standard error, as one unit that texts written by other
// threads never split; failures are ignored.
void write_standard_error(const std::string& text);

// Whether standard output is a terminal (a console on Windows; NUL and
// other character devices are not).
bool standard_output_is_terminal();
// The width in columns of the terminal (console window) that standard output
// shows in, when it is one and says; else nullopt.
std::optional<std::size_t> terminal_columns();

// Whether a status or warning line on standard error may carry ANSI colour
// codes, no_color saying that the user asked for none (NO_COLOR). Pipes and
// files get the codes, as the exact bytes their readers expect, and so does
// a POSIX terminal; a Windows console only when its mode has
// virtual-terminal processing on, which classic console windows leave off
// (they would show the codes as raw characters). The console's mode is
// never changed.
bool colour_on_standard_error(bool no_color);

// ---- Console interrupt ---------------------------------------------------

// Registers a callback run once per Ctrl-C / Ctrl-Break (SIGINT, SIGTERM and
// SIGHUP on POSIX) on a dedicated thread named "ctrl-c", never in the signal/control
// handler itself. Only the first registration in a process succeeds.
bool install_interrupt_callback(std::function<void()> callback);

// When the system will end this process whatever it does: set on Windows
// once a console close, logoff or shutdown event has arrived (about 5 s
// after it); never on POSIX.
std::optional<std::chrono::steady_clock::time_point> forced_end_time();
// Time kept back from the waits before a forced end, for the listener's
// ending (withdrawing its row, removing "ready", its last line).
inline constexpr std::chrono::milliseconds kEndingReserve{1500};
// deadline, or earlier when the process is to be ended before deadline and
// kEndingReserve: what a long wait (a busy database, a recipient's answer)
// waits until, so that it never eats the time of the ending.
std::chrono::steady_clock::time_point before_forced_end(
    std::chrono::steady_clock::time_point deadline);

// ---- Waking waits --------------------------------------------------------

// A latch that cuts short the waits it is given (TcpListener::wait_pending,
// write_standard_output_or_give_up): once wake() has been called, from any
// thread, every such wait ends at once, now and later. It is never reset.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
  virtual bool woken() const = 0;
};
// nullptr when the system has nothing left to make one with (descriptors,
// handles); waits without one end only at their time.
std::shared_ptr<Waker> make_waker();

// ---- Sockets -------------------------------------------------------------

// A connected TCP stream. Blocking; closed on destruction. Writing to a peer
// that has gone away returns an error and never raises SIGPIPE.
class TcpStream {
 public:
  virtual ~TcpStream() = default;
  // Reads up to n bytes, waiting at most until deadline. Returns the count
  // (0 = orderly end of stream), or -1 on error or time-out (*err filled).
  virtual long long read_some(char* buf, std::size_t n,
                              std::chrono::steady_clock::time_point deadline,
                              std::string* err) = 0;
  // Writes everything, waiting at most until deadline while the peer takes
  // nothing more; false with *err on failure or time-out.
  virtual bool write_all(const char* data, std::size_t n,
                         std::chrono::steady_clock::time_point deadline,
                         std::string* err) = 0;
  // The same without a time limit.
  bool write_all(const char* data, std::size_t n, std::string* err) {
    return write_all(data, n, std::chrono::steady_clock::time_point::max(),
                     err);
  }
  // Ends our direction of the stream (the peer reads end of stream) while
  // still reading what the peer sends or its end of stream.
  virtual bool shutdown_write(std::string* err) = 0;
  // Closes with an orderly end of stream, also for an accepted stream, which
  // otherwise resets; false with *err when that cannot be done (the stream
  // is closed all the same, with a reset when it was armed).
  virtual bool close_orderly(std::string* err) = 0;
  // Closes at once with a reset instead of an orderly end of stream, so the
  // peer sees an error (its data was not taken). Idempotent; later calls on
  // the stream fail.
  virtual void close_with_reset() = 0;
  // Whether the process at the other end belongs to the same OS user as this
  // one. POSIX fails closed: a peer whose socket can no longer be tied to an
  // owner (already closed, say) is refused. Windows accepts a peer whose
  // owner the system reports as unknown (owning pid 0), and refuses a known
  // owner of another user. On refusal *why (when given) says why.
  virtual bool peer_is_same_user(std::string* why = nullptr) = 0;
  // Whether process pid holds the other end of this connected stream: the
  // peer's socket or, while the connection still waits to be accepted, the
  // socket listening for it. Where the system names no owner (wine names
  // none), a live process of this user is taken for the holder. On refusal
  // *why (when given) says why.
  virtual bool peer_is_held_by(std::uint32_t pid,
                               std::string* why = nullptr) = 0;
};

// Connects to host:port (an IPv4 dotted address or a bracketless IPv6
// address) within timeout.
std::unique_ptr<TcpStream> tcp_connect(const std::string& host,
                                       std::uint16_t port,
                                       std::chrono::milliseconds timeout,
                                       std::string* err);

// A listening TCP socket on 127.0.0.1, in blocking mode.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  // "127.0.0.1:<port>", or nullopt with *err (the system's message alone).
  virtual std::optional<std::string> local_address(std::string* err) = 0;
  // Waits up to timeout_ms for a pending connection (one poll on the socket
  // for normal-data readability), or until waker (when given) is woken.
  // False on time-out, wake-up or failure.
  virtual bool wait_pending(int timeout_ms, const Waker* waker = nullptr) = 0;
  // Accepts one connection, in blocking mode; nullptr on failure. The stream
  // is armed to reset: any close other than close_orderly(), including the
  // system's when this process dies, resets the connection, so a peer that
  // waits for our end of stream never takes a crash for an answer.
  virtual std::unique_ptr<TcpStream> accept() = 0;
};
// Binds 127.0.0.1:0 with the given backlog. nullptr with *err (the system's
// message text only) on failure.
std::unique_ptr<TcpListener> tcp_listen_loopback(int backlog, std::string* err);

}  // namespace zelk::platform
