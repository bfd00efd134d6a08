#!/usr/bin/env bash
# Only src/platform/ talks to the operating system: no system call, process spawn, environment
# walk or wait-status macro anywhere else under src/, main.cpp included. Prints the offending lines and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
calls='open|openat|read|write|pread|pwrite|close|stat|lstat|fstat|fstatat|mkdir|mkdtemp|mkostemp|rename|unlink|remove|kill|waitpid|socket|bind|listen|connect|accept|chmod|fchmod|fsync|ftruncate|lseek|opendir|readdir|closedir|realpath|getpid|getuid|setsockopt|shutdown|pipe|pipe2|dup2|fork|execv|execve|flock|statvfs|symlink|readlink|access|truncate|glob|getrlimit|setrlimit|sysctl|ioctl|isatty|fcntl|poll|select|dup|sigaction|accept4|mmap'
pattern="(^|[^A-Za-z_])::($calls)\(|posix_spawn|(^|[^A-Za-z_])environ([^A-Za-z_]|$)|(^|[^A-Za-z_])W(IFEXITED|EXITSTATUS|IFSIGNALED|TERMSIG)\("
if hits=$(grep -rnE "$pattern" "$root/src" --include='*.cpp' --include='*.h' | grep -v "^$root/src/platform/"); then
  echo "system calls outside src/platform/:"
  echo "${hits//$root\//}"
  exit 1
fi
echo "no system calls outside src/platform/"
