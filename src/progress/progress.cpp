// The progress line: "   12 of 1234 (  0.9%)  /usr/src/bin/ls/ls.c", drawn
// in place on standard error and cut from the left to fit the terminal.

#include "progress/progress.h"

#include <sys/ioctl.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

// Text areas of a line hold at most this many bytes.
static constexpr size_t text_room = 4095;

// Erase to the end of the line, then back to its start: the next line is
// drawn over this one.
static constexpr std::string_view line_end = "\x1b[0K\r";

// The width of the count field: 2 below 10 entries, else one more than
// the digits of count.
static int
field_width(int32_t count)
{
	if (count < 10)
		return 2;
	int digits = 0;
	for (int64_t rest = count; rest > 0; rest /= 10)
		digits++;
	return digits + 1;
}

// The fixed part of the line: count, total and percentage, then two blanks.
static std::string
format_counts(uint8_t width, int32_t index, int32_t count)
{
	static constexpr const char* format = "% *d of %d (% 5.1f%%)  ";
	double percent = count > 0 ? index * 100.0 / count : 0.0;

	// Measured first, so that nothing is ever cut.
	int length = snprintf(nullptr, 0, format, width, index + 1, count, percent);
	std::string counts(length > 0 ? length : 0, '\0');
	snprintf(counts.data(), counts.size() + 1, format, width, index + 1, count, percent);
	return counts;
}

int
terminal_columns()
{
	if (!isatty(STDERR_FILENO))
		return -1;

	// COLUMNS wins when set and not empty, read as strtol reads it and cut
	// to 32 bits; "abc" reads as 0.
	const char* columns = getenv("COLUMNS");
	if (columns != nullptr && columns[0] != '\0')
		return static_cast<int32_t>(strtol(columns, nullptr, 10));

	// Otherwise ask the terminal; a failure or 0 columns means unknown.
	struct winsize size = {};
	if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == -1 || size.ws_col == 0)
		return -1;
	return size.ws_col;
}

std::string
format_progress_line(std::string_view path_target, std::string_view path, int32_t index, int32_t count, int columns)
{
	int width = field_width(count);

	// The local path, cut to its text area.
	std::string text;
	text.reserve(path_target.size() + path.size());
	text.append(path_target).append(path);
	if (text.size() > text_room)
		text.resize(text_room);

	// Cut from the left when the line would not fit.  The comparison is
	// unsigned: -1 (no width) and any negative COLUMNS never cut.
	std::string_view shown = text;
	std::string_view prefix;
	uint32_t needed = static_cast<uint32_t>(text.size() + 2 * width + 15);
	if (columns != -1 && needed >= static_cast<uint32_t>(columns)) {
		if (columns < 2 * width + 18)
			// Too narrow for "..." and any text: counts alone.
			shown = {};
		else {
			prefix = "...";
			shown = shown.substr(shown.size() - (columns - 2 * width - 18));
		}
	}

	// The line always ends with its erase sequence and carriage return.
	std::string line = format_counts(width, index, count);
	line.append(prefix).append(shown).append(line_end);
	return line;
}

// What the status line shows, written by the run and read by the signal
// handler that may interrupt it anywhere: lock-free atomics only.  The path
// in hand is copied into a fixed area under a sequence number that is odd
// while the copy is made, so that the handler leaves out a path it caught
// half written.
namespace {
struct run_status {
	char section[256];
	std::atomic<const char*> target{nullptr};
	std::atomic<size_t> target_length{0};
	std::atomic<int32_t> done{0};
	std::atomic<int32_t> count{0};
	std::atomic<uint32_t> path_sequence{0};
	std::atomic<size_t> path_length{0};
	char path[1024];
	struct timespec start;
	uint64_t (*bytes_received)();
};
run_status status;
}

static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
    "the status line is read in a signal handler");

// Notes entry index of count, path, for the status line.
static void
note_in_hand(const settings& conn, std::string_view path, int32_t index, int32_t count)
{
	// The target outlives the run; the handler reads it in place.
	status.target.store(nullptr, std::memory_order_relaxed);
	std::atomic_signal_fence(std::memory_order_seq_cst);
	if (conn.path_target) {
		status.target_length.store(conn.path_target->size(), std::memory_order_relaxed);
		std::atomic_signal_fence(std::memory_order_seq_cst);
		status.target.store(conn.path_target->c_str(), std::memory_order_relaxed);
	}
	size_t length = path.size() < sizeof status.path ? path.size() : sizeof status.path;
	status.path_sequence.fetch_add(1, std::memory_order_relaxed);
	std::atomic_signal_fence(std::memory_order_seq_cst);
	memcpy(status.path, path.data(), length);
	status.path_length.store(length, std::memory_order_relaxed);
	std::atomic_signal_fence(std::memory_order_seq_cst);
	status.path_sequence.fetch_add(1, std::memory_order_relaxed);
	status.done.store(index + 1, std::memory_order_relaxed);
	status.count.store(count, std::memory_order_relaxed);
}

void
show_progress(const settings& conn, std::string_view path, int32_t index, int32_t count)
{
	note_in_hand(conn, path, index, count);
	if (conn.verbosity < 2)
		return;
	std::string_view target = conn.path_target ? std::string_view(*conn.path_target) : std::string_view();
	std::string line = format_progress_line(target, path, index, count, terminal_columns());

	// Errors writing to standard error are ignored.
	fwrite(line.data(), 1, line.size(), stderr);
}

// Appends text to the line being built in area, as far as it has room.
namespace {
struct line_builder {
	char* area;
	size_t room;
	size_t length = 0;

	void text(std::string_view more)
	{
		for (char c : more)
			if (length < room)
				area[length++] = c;
	}

	void number(uint64_t value)
	{
		char digits[20];
		size_t count = 0;
		do
			digits[count++] = static_cast<char>('0' + value % 10);
		while ((value /= 10) != 0);
		while (count > 0 && length < room)
			area[length++] = digits[--count];
	}
};
}

size_t
format_status_line(const status_figures& figures, char* area, size_t room)
{
	line_builder line{area, room - 1};
	line.text("trelk: ");
	line.text(figures.section);
	line.text(": ");
	if (figures.count > 0) {
		line.number(static_cast<uint64_t>(figures.done));
		line.text(" of ");
		line.number(static_cast<uint64_t>(figures.count));
		line.text(" files, ");
	} else
		line.text("no file yet, ");
	line.number(figures.bytes);
	line.text(" bytes received in ");
	line.number(figures.milliseconds / 1000);
	line.text(".");
	line.number(figures.milliseconds / 100 % 10);
	line.text(" s (");
	line.number(figures.milliseconds ? figures.bytes * 1000 / figures.milliseconds : 0);
	line.text(" bytes/sec)");
	if (figures.count > 0 && !figures.path.empty()) {
		line.text(", ");
		line.text(figures.target);
		line.text(figures.path);
	}
	area[line.length++] = '\n';
	return line.length;
}

// Milliseconds from start to now on the monotonic clock.
static uint64_t
milliseconds_since(const struct timespec& start)
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	int64_t ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
	return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Prints the status line.  Runs in a signal handler: it only reads
// atomics, formats without allocating and writes with write(2); errno is
// kept for the code it interrupted.
static void
print_status(int)
{
	int saved_errno = errno;
	status_figures figures{};
	figures.section = status.section;
	figures.done = status.done.load(std::memory_order_relaxed);
	figures.count = status.count.load(std::memory_order_relaxed);
	figures.bytes = status.bytes_received ? status.bytes_received() : 0;
	figures.milliseconds = milliseconds_since(status.start);
	const char* target = status.target.load(std::memory_order_relaxed);
	if (target)
		figures.target = std::string_view(target, status.target_length.load(std::memory_order_relaxed));
	uint32_t sequence = status.path_sequence.load(std::memory_order_relaxed);
	if (sequence % 2 == 0)
		figures.path = std::string_view(status.path, status.path_length.load(std::memory_order_relaxed));
	char line[1536];
	size_t length = format_status_line(figures, line, sizeof line);
	for (size_t written = 0; written < length;) {
		ssize_t count = write(STDERR_FILENO, line + written, length - written);
		if (count <= 0 && errno != EINTR)
			break;
		if (count > 0)
			written += static_cast<size_t>(count);
	}
	errno = saved_errno;
}

void
handle_status_requests(const char* section, uint64_t (*bytes_received)())
{
	snprintf(status.section, sizeof status.section, "%s", section);
	status.bytes_received = bytes_received;
	clock_gettime(CLOCK_MONOTONIC, &status.start);

	// Interrupted system calls go on where the system restarts them; the
	// reads and polls it does not restart are tried again by their callers.
	struct sigaction action = {};
	action.sa_handler = print_status;
	action.sa_flags = SA_RESTART;
	sigemptyset(&action.sa_mask);
#ifdef SIGINFO
	sigaction(SIGINFO, &action, nullptr);
#else
	sigaction(SIGUSR1, &action, nullptr);
#endif
}
