// Server paths as text (normalised, split, joined, compared at separators) and their
// real paths, every symbolic link resolved: what the FTP and SFTP paths and the
// configured-path rule all take a path by.
//
// Server paths are absolute native paths ("/" separators); a path is normalised by
// normalizeWindowsPath ("\" read as "/", repeated separators folded). Results as
// stated at each function.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace ornix {

constexpr size_t kRealPathMax = 391;  // characters of a resolved path (a session folder field holds one)

// ---- path text ----------------------------------------------------------------------

// path normalised (null reads as empty).
std::string normalized(const char* path);
// A normalised path without its "." components ("/a/./b" is "/a/b").
std::string dropDotComponents(const std::string& path);
// Splits a normalised absolute path into its folder and last name ("/a" -> "/", "a");
// a path with no "/" is all name, folder empty.
void splitPath(const std::string& path, std::string* folder, std::string* name);
// True when path is folder or lies below it (matched at a separator).
bool isWithin(const std::string& path, const std::string& folder);
// True when path lies below folder, folder itself not counted.
bool isStrictlyBelow(const std::string& path, const std::string& folder);
// folder and name joined by one "/".
std::string joinPath(const std::string& folder, const std::string& name);
// Appends the non-empty "/"-separated steps of text to steps.
void splitSteps(const std::string& text, std::vector<std::string>* steps);
// True when the text holds a wildcard character ("*" or "?").
bool hasWildcard(const char* text);

// ---- links and real paths -------------------------------------------------------------

// The text of the link at path; false (text untouched) when it is no link, cannot be
// read or is longer than PATH_MAX.
bool readLinkText(const char* path, std::string* text);
// The path the open descriptor fd has now, as the kernel knows it; false (path untouched)
// when it is gone or there is no /proc.
bool descriptorPath(int fd, std::string* path);

// How the last component of a path is taken when links are resolved.
enum RealPathMode {
  RealPathFollow = 0,  // the object the path names: a link's target (read, list, write into, CWD)
  RealPathEntry = 1,   // the entry itself: a link stays a link (DELE, RMD, RNFR, RNTO's new name)
};
// The path with every symbolic link resolved (the last component only in RealPathFollow
// mode). Missing trailing components (a new name) are kept as written below the real
// path of their nearest existing folder; a wildcard in the last component (a pattern,
// which names no single object) leaves it unresolved, one before it is refused. 1 when
// the path cannot be resolved (a component is not a folder, a dangling link, a loop) or
// the result is longer than kRealPathMax.
int resolveRealPath(const char* path, int mode, std::string* real);

}  // namespace ornix
