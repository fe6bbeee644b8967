#pragma once
// A death test's child runs its test again from the start, skipping the death statements before its own:
// with these it finds what its parent made before the statement instead of making it again.
#include <string>

namespace vokt::test {

// True in the process a death test starts to run its statement.
bool InDeathTestChild();
// The folder ScratchDir(name) gives, left as it is.
std::string KeptScratchDir(const std::string& name);

} // namespace vokt::test
