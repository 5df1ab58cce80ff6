/*
 * Turns a single status bit into its printable name by scanning a fixed table.
 */
#include "engine/flag_names.h"

namespace {
struct FlagName {
    DWORD bit;
    const char* name;
};
// Each string is typed out separately from its constant, so a renamed or added bit needs its row
// edited here too.
const FlagName kFlagNames[] = {
    {JF_SIZE_ONLY, "JF_SIZE_ONLY"},
    {JF_WIPE, "JF_WIPE"},
    {JF_KEEP_GOING, "JF_KEEP_GOING"},
    {JF_ANY_DEVICE, "JF_ANY_DEVICE"},
    {JF_HEADERS_ONLY, "JF_HEADERS_ONLY"},
    {JF_SECTION_READ, "JF_SECTION_READ"},
    {JF_WRITE_FAILED, "JF_WRITE_FAILED"},
    {JF_INCONSISTENT, "JF_INCONSISTENT"},
    {JF_IO_ERROR, "JF_IO_ERROR"},
    {JF_NO_MEMORY, "JF_NO_MEMORY"},
    {JF_CORRUPT, "JF_CORRUPT"},
    {JF_UNKNOWN_PROPERTY, "JF_UNKNOWN_PROPERTY"},
    {JF_TOO_MANY_SECTIONS, "JF_TOO_MANY_SECTIONS"},
    {JF_IN_FILES, "JF_IN_FILES"},
    {JF_IN_DATABASES, "JF_IN_DATABASES"},
    {JF_IN_REGISTRY, "JF_IN_REGISTRY"},
    {JF_WORKER_FAULT, "JF_WORKER_FAULT"},
    {JF_KEY_CREATE_FAILED, "JF_KEY_CREATE_FAILED"},
    {JF_SYSTEM_VOLUME_EMPTY, "JF_SYSTEM_VOLUME_EMPTY"},
    {JF_WARNINGS, "JF_WARNINGS"},
    {JF_CANCELLED, "JF_CANCELLED"},
    {JF_OTHER_DEVICE, "JF_OTHER_DEVICE"},
    {JF_UNKNOWN_DATA, "JF_UNKNOWN_DATA"},
    {JF_UNUSABLE, "JF_UNUSABLE"},
    {JF_CANNOT_OPEN, "JF_CANNOT_OPEN"},
    {JF_NO_SPACE, "JF_NO_SPACE"},
    {JF_NO_CARD, "JF_NO_CARD"},
};
} // namespace

// Compares the whole value, so a caller splits a status word first: JF_IN_FILES | JF_IO_ERROR
// passed together matches neither row. The result points to a string literal and must not be
// freed.
const char* JobFlagName(DWORD bit) {
    for (const FlagName& f : kFlagNames)
        if (f.bit == bit) return f.name;
    return nullptr;
}
