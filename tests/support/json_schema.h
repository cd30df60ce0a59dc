// Checks what the program writes against the JSON Schema it documents (docs/ostrel.schema.json),
// with Debian's python3-jsonschema, so that every JSON output a test reads is checked.
#pragma once

#include <string>

// True when each line of documents is a JSON document that validates; otherwise false, with
// the validator's words in *faults.
bool MatchesJsonSchema(const std::string& documents, std::string* faults);
