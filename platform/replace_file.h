// Writing a text file (the user's, or one of ours), so that nothing is lost when the write
// fails. No wx here.
#pragma once

#include <string>

// Replaces the file at path with text in one step: the text goes to a new file beside it,
// reaches the disk, and only then takes the old file's place (with its mode), so that a write
// that fails, on a full disk say, leaves the old file as it was. A symbolic link is followed,
// and its target replaced. Only a regular file is replaced: anything else (a FIFO, a device)
// is refused without being opened. False, with the reason in *reason, if the file could not
// be written.
bool ReplaceFileText(const std::string& path, const std::string& text, std::string* reason);

// The file that ReplaceFileText(path, ...) replaces: path once the symbolic links on its end
// are followed (it need not exist). False, with the reason, where a link cannot be read or
// the links loop.
bool ReplacedFile(const std::string& path, std::string* target, std::string* reason);

// Removes what ReplaceFileText(target, ...) leaves when its process dies between writing the
// new file and renaming it: files beside target named as it names them (a dot, target's
// name, a dot and six letters or digits), regular, and this user's. Nothing else, not even a
// link by that name. Only for a caller that knows no other process is replacing target now.
void RemoveStaleTemporaries(const std::string& target);
