#!/usr/bin/env bash
# Only src/platform/ talks to the operating system: no system call, process spawn, environment
# walk or wait-status macro anywhere else under src/, main.cpp included. Sockets and timers
# through Asio are the one other way, kept to src/platform/ and src/server/ (the gateway, its
# engine side and the control socket's client). Prints the offending lines and fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
calls='open|openat|read|write|pread|pwrite|close|stat|lstat|fstat|fstatat|mkdir|mkdtemp|mkostemp|rename|unlink|remove|kill|waitpid|socket|bind|listen|connect|accept|chmod|fchmod|fsync|ftruncate|lseek|opendir|readdir|closedir|realpath|getpid|getuid|setsockopt|shutdown|pipe|pipe2|dup2|fork|execv|execve|flock|statvfs|symlink|readlink|access|truncate|glob|getrlimit|setrlimit|sysctl|ioctl|isatty|fcntl|poll|select|dup|sigaction|accept4|mmap'
pattern="(^|[^A-Za-z_])::($calls)\(|posix_spawn|(^|[^A-Za-z_])environ([^A-Za-z_]|$)|(^|[^A-Za-z_])W(IFEXITED|EXITSTATUS|IFSIGNALED|TERMSIG)\("
if hits=$(grep -rnE "$pattern" "$root/src" --include='*.cpp' --include='*.h' | grep -v "^$root/src/platform/"); then
  echo "system calls outside src/platform/:"
  echo "${hits//$root\//}"
  exit 1
fi
asio='asio::ip::tcp|asio::local|async_read|async_write|async_accept|async_connect|basic_stream_socket|basic_socket_acceptor|basic_waitable_timer|stream_descriptor'
if hits=$(grep -rnE "$asio" "$root/src" --include='*.cpp' --include='*.h' | grep -vE "^$root/src/(platform|server)/"); then
  echo "Asio sockets or timers outside src/platform/ and src/server/:"
  echo "${hits//$root\//}"
  exit 1
fi
echo "no system calls outside src/platform/, no Asio I/O outside src/platform/ and src/server/"
