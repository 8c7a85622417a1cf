// The run's memory budget for what the server sends.

#include "local/local.h"

#include <err.h>

#include <string>

// A megabyte as the limit is given and named.
static constexpr uint64_t megabyte = uint64_t(1) << 20;

void
memory_budget::take(uint64_t bytes, std::string_view what)
{
	if (what != in_hand_)
		in_hand_.assign(what);
	// Tested as used_ > limit_ - bytes so that nothing overflows, and the first test keeps limit_
	// - bytes from wrapping: with a 64 MB limit and 60 MB used, taking 5 MB ends the run.
	if (bytes > limit_ || used_ > limit_ - bytes)
		errx(1, "%s: needs more than the memory limit of %llu MB (memory_limit=).", printable_text(what).c_str(),
		    static_cast<unsigned long long>(limit_ / megabyte));
	used_ += bytes;
}

void
memory_budget::give_back(uint64_t bytes)
{
	// Gives back at most what is in use, so used_ never wraps below zero.
	used_ -= bytes <= used_ ? bytes : used_;
}

memory_budget&
run_memory()
{
	// One budget for the whole run, made on the first call.
	static memory_budget budget(64 * megabyte);
	return budget;
}

memory_hold&
memory_hold::operator=(memory_hold&& other) noexcept
{
	// Without this check, a move into itself would give the bytes back and then zero held_.
	if (this != &other) {
		budget_->give_back(held_);
		budget_ = other.budget_;
		held_ = other.held_;
		other.held_ = 0;
	}
	return *this;
}

void
memory_hold::hold(uint64_t bytes, std::string_view what)
{
	// Only the difference from what is already held is taken or given back: holding 10 bytes and
	// then 4 gives back 6.
	if (bytes > held_)
		budget_->take(bytes - held_, what);
	else
		budget_->give_back(held_ - bytes);
	held_ = bytes;
}
