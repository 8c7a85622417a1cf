// Progress display: the one-line indicator drawn at verbosity 2 and above.
#pragma once

#include "local/local.h"

#include <cstdint>
#include <string>
#include <string_view>

// The terminal's width on standard error: COLUMNS when set and not empty,
// else the terminal's own; -1 when standard error is not a terminal or the
// width is unknown.
int terminal_columns();

// The progress line for entry index of count, cut from the left to fit
// columns (-1: no cut).
std::string format_progress_line(std::string_view path_target, std::string_view path, int32_t index, int32_t count, int columns);

// Notes that entry index of count, path, is in hand, for the status line;
// at verbosity 2 and above also draws the progress line on standard error.
void show_progress(const settings& conn, std::string_view path, int32_t index, int32_t count);

// The status line that a request for status (Ctrl-T) prints, at any
// verbosity: what the run has done so far.
struct status_figures {
	std::string_view section;
	int32_t done;		// files done, the one in hand included
	int32_t count;		// files to do; 0 before the first is in hand
	uint64_t bytes;		// received from the server so far
	uint64_t milliseconds;	// since the run began
	std::string_view target;
	std::string_view path;	// the file in hand, below target
};

// Formats figures into area (room bytes at least 1) as one line ending in
// a newline, cut to fit; returns its length.  Takes no lock and allocates
// nothing, so that a signal handler may call it.
size_t format_status_line(const status_figures& figures, char* area, size_t room);

// Makes SIGINFO (SIGUSR1 where the system has none) print the status line
// of section on standard error whenever it comes, the run going on
// unharmed; bytes_received gives the bytes received so far.  Call once,
// before anything else of the run.
void handle_status_requests(const char* section, uint64_t (*bytes_received)());
