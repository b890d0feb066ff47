// TALQSanitizer and TALQSanitizationConfig: registered for Python under these
// names, with no constructor and no operation; nothing in the system creates
// one. They hold nothing.
#pragma once

namespace talq {

struct TALQSanitizer {};
struct TALQSanitizationConfig {};

}  // namespace talq
