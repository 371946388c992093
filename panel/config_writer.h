// Writing the configuration file "ornixd.fsi" from the configuration model, in
// the record format that readConfigFile reads.
#pragma once

#include <string>

#include "foundation/chunk_queue.h"
#include "foundation/config_model.h"
#include "foundation/list_form.h"

namespace ornix {

// Room of a message line: it holds at most kMessageLineRoom - 1 bytes.
constexpr int kMessageLineRoom = 8190;

// True when text may be stored as a one-line value: it holds no CR, LF, 0x1C
// or 0x1D, any of which would split the line or change its meaning on reading.
bool isConfigTextWritable(const char* text);

// What the panel says when a chosen or typed value fails isConfigTextWritable.
constexpr const char* kUnwritableTextMessage =
    "This value cannot be saved: it holds a line break or a control character that the configuration file "
    "cannot store. Please choose or type another.";

// The message line of queue: each chunk's text followed by 0x1D, as many chunks
// as fit the room in list order (a chunk that does not fit is skipped and the
// later ones are still tried); an empty queue gives an empty text.
std::string buildMessageLine(const ChunkQueue* queue);

// Writes every domain of domains (list order) to path. The file is written as a
// temporary owner-only file beside path with every write checked; only then is
// the old file moved to path + ".bak" (replacing an older backup) and the new one
// put in its place. Returns 0 when the file was written, 1 otherwise: a text or
// message line that is not writable (see isConfigTextWritable), an empty or
// over-long path, a folder at path, or a failed create, write or move. On failure
// the file at path is left as it was. The model is not changed.
int writeConfigFile(const char* path, const ListForm<Domain>* domains);

}  // namespace ornix
