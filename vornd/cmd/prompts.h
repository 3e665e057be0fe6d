// prompts.h — the console prompts of the commands: a word, a hidden secret, a pass phrase from a
// file or twice from the console, and a yes-or-no question. Prompts go to standard output;
// answers are read from standard input one line at a time, unbuffered, so prompts that follow
// one another never lose what was typed for the next.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::cmd {

// promptLine writes the prompt and reads one line holding exactly one word, trimmed. A read
// failure, an empty line or more than one word: "could not read the input: %w".
[[nodiscard]] Result<std::string> promptLine(std::string_view prompt);
// promptSecret writes the prompt, reads a line from the terminal without echoing it, writes a
// line break and gives the line trimmed. The terminal's settings are restored on every way out,
// an interrupt (Ctrl+C) included. Standard input that is no terminal (a script's pipe) gives its
// next line, trimmed; a failed read, or a pipe that ended: "could not read the input: %w".
[[nodiscard]] Result<std::string> promptSecret(std::string_view prompt);
// readPassphrase: the trimmed content of file when one is named ("could not read the passphrase
// file: %w"); else promptSecret with prompt, and with confirm a second promptSecret
// ("Confirm the passphrase: "), two different answers giving "the two passphrases do not match".
[[nodiscard]] Result<std::string> readPassphrase(const std::string& file, std::string_view prompt, bool confirm);
// confirmYes writes the question and " [y/N]: " and reads a line: true only for "y" or "yes"
// (trimmed, any case); a read failure or the end of input is no.
[[nodiscard]] bool confirmYes(std::string_view question);

}  // namespace vorn::cmd
