// Replacements for malloc, calloc, realloc, free and operator new/delete that fail on demand.
#include "alloc_failure.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// Each allocation entry point asks next_fails before it touches the real allocator, and returns
// null or throws when the answer is true. Otherwise the block it gets is entered in a table of
// live addresses, which the matching free clears. alloc_failure_arm resets the counters and the
// table and switches this on; alloc_failure_disarm switches it off and reports what was gathered.
// The new and delete operators go through raw_malloc and raw_free, which bypass the replaced
// malloc and free, so one allocation is counted once.
std::atomic<bool> armed{false};
std::atomic<long> attempts{0};
// Attempts are numbered from 1, so 0 matches none of them and they are only counted.
std::atomic<long> fail_target{0};
std::atomic<std::size_t> fail_from_size{0}; // 0: no allocation fails for its size
std::atomic<bool> target_reached{false};

// Live allocations made while armed, by address (open addressing with tombstones). It is
// a fixed array because allocating here would recurse.
constexpr std::size_t table_size = 1 << 16;
constexpr std::uintptr_t empty_slot = 0;
// Must differ from empty_slot: a search stops at an empty slot, and would miss an address stored
// further along if freed slots looked the same.
constexpr std::uintptr_t freed_slot = 1;
std::array<std::uintptr_t, table_size> live_table{};
long live_count = 0;
bool table_overflow = false;

std::size_t slot_of(std::uintptr_t address)
{
    // The low four bits are dropped because they are equal for blocks aligned to 16 bytes. The
    // mask works as a modulo since table_size is a power of two: 0x1000 lands in slot 0x1500 and
    // its neighbour 0x1010 in 0x9115.
    return static_cast<std::size_t>((address >> 4) * 0x9E3779B97F4A7C15ULL) & (table_size - 1);
}

void remember(void *pointer)
{
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    for (std::size_t i = slot_of(address), n = 0; n < table_size;
         i = (i + 1) & (table_size - 1), ++n) {
        // Freed slots are taken again, so the table fills up with blocks live at one time, not
        // with all blocks ever made.
        if (live_table[i] == empty_slot || live_table[i] == freed_slot) {
            live_table[i] = address;
            ++live_count;
            return;
        }
    }
    table_overflow = true;
}

void forget(void *pointer)
{
    const auto address = reinterpret_cast<std::uintptr_t>(pointer);
    for (std::size_t i = slot_of(address), n = 0; n < table_size;
         i = (i + 1) & (table_size - 1), ++n) {
        // An address is stored at the first usable slot of its probe, so reaching an empty one
        // proves it is not in the table.
        if (live_table[i] == empty_slot)
            return; // made before arming
        if (live_table[i] == address) {
            live_table[i] = freed_slot;
            --live_count;
            return;
        }
    }
}

// Counts an allocation attempt of `size` bytes; true when this one must fail.
bool next_fails(std::size_t size)
{
    if (!armed.load(std::memory_order_relaxed))
        return false;
    // The number is taken before the size test, so attempts that fail for their size are counted
    // too.
    const long number = attempts.fetch_add(1) + 1;
    const std::size_t large = fail_from_size.load();
    // Unlike the numbered failure, this one repeats for every large enough request until the next
    // arming.
    if (large != 0 && size >= large) {
        target_reached = true;
        return true;
    }
    if (number != fail_target.load())
        return false;
    target_reached = true;
    return true;
}

void track(void *pointer)
{
    if (pointer != nullptr && armed.load(std::memory_order_relaxed))
        remember(pointer);
}

void untrack(void *pointer)
{
    if (pointer != nullptr && armed.load(std::memory_order_relaxed))
        forget(pointer);
}

#ifdef VOICEQA_ALLOC_MALLOC_OWNED_BY_SANITIZER
void *raw_malloc(std::size_t size)
{
    return std::malloc(size);
}
void raw_free(void *pointer)
{
    std::free(pointer);
}
#else
extern "C" {
// These are glibc's own entry points. Calling malloc from here would enter the replacement below
// again.
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void __libc_free(void *pointer);
}
void *raw_malloc(std::size_t size)
{
    return __libc_malloc(size);
}
void raw_free(void *pointer)
{
    __libc_free(pointer);
}
#endif

void *counted_new(std::size_t size) noexcept
{
    if (next_fails(size))
        return nullptr;
    // operator new must return a non-null pointer even for 0 bytes, while malloc(0) may return
    // null, which would pass for a failure.
    void *pointer = raw_malloc(size == 0 ? 1 : size);
    track(pointer);
    return pointer;
}

void counted_delete(void *pointer) noexcept
{
    untrack(pointer);
    raw_free(pointer);
}

} // namespace

bool alloc_failure_covers_malloc()
{
#ifdef VOICEQA_ALLOC_MALLOC_OWNED_BY_SANITIZER
    return false;
#else
    return true;
#endif
}

void alloc_failure_arm(long fail_at)
{
    live_table.fill(empty_slot);
    live_count = 0;
    table_overflow = false;
    attempts = 0;
    fail_target = fail_at;
    fail_from_size = 0;
    target_reached = false;
    // Switched on last, so that no allocation is measured against the former target or wiped by
    // the reset.
    armed = true;
}

void alloc_failure_arm_from_size(std::size_t size)
{
    // Has to come first, because arming clears fail_from_size. With target 0, size alone decides.
    alloc_failure_arm(0);
    fail_from_size = size;
}

alloc_failure_report alloc_failure_disarm()
{
    armed = false;
    return {attempts.load(), target_reached.load(), live_count, table_overflow};
}

#ifndef VOICEQA_ALLOC_MALLOC_OWNED_BY_SANITIZER
extern "C" {

void *malloc(std::size_t size)
{
    if (next_fails(size))
        return nullptr;
    void *pointer = __libc_malloc(size);
    track(pointer);
    return pointer;
}

void *calloc(std::size_t count, std::size_t size)
{
    if (next_fails(count * size))
        return nullptr;
    void *pointer = __libc_calloc(count, size);
    track(pointer);
    return pointer;
}

void *realloc(void *pointer, std::size_t size)
{
    // This form releases the block, so it is not counted as an attempt and cannot be made to fail.
    if (pointer != nullptr && size == 0) {
        untrack(pointer);
        return __libc_realloc(pointer, 0); // frees it
    }
    if (next_fails(size))
        return nullptr; // the old block stays as it was
    void *moved = __libc_realloc(pointer, size);
    // On success the old address goes out and the new one in, even when they are equal, so
    // live_count does not grow. If the real call fails, the old block is still live and stays
    // tracked.
    if (moved != nullptr) {
        untrack(pointer);
        track(moved);
    }
    return moved;
}

void free(void *pointer)
{
    untrack(pointer);
    __libc_free(pointer);
}

} // extern "C"
#endif

void *operator new(std::size_t size)
{
    if (void *pointer = counted_new(size))
        return pointer;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    if (void *pointer = counted_new(size))
        return pointer;
    throw std::bad_alloc();
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return counted_new(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return counted_new(size);
}
void operator delete(void *pointer) noexcept
{
    counted_delete(pointer);
}
void operator delete[](void *pointer) noexcept
{
    counted_delete(pointer);
}
// The size is not needed, as the table is keyed by address alone.
void operator delete(void *pointer, std::size_t) noexcept
{
    counted_delete(pointer);
}
void operator delete[](void *pointer, std::size_t) noexcept
{
    counted_delete(pointer);
}
void operator delete(void *pointer, const std::nothrow_t &) noexcept
{
    counted_delete(pointer);
}
void operator delete[](void *pointer, const std::nothrow_t &) noexcept
{
    counted_delete(pointer);
}
