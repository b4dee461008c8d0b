// Test helper: stand-ins for the device's Python tools that the RAG service uses, in a bin folder to put
// first on PATH:
// - pip3: "pip3 list" prints a package list that names zyn_rag (or not), or fails;
// - zyn-python3: with run_script.py among its arguments it runs rag_serve.py under Debian's python3, which
//   records how it was started (arguments, open descriptors) in <package>/started.json and its pid in
//   <package>/rag.pid, then serves /openapi.json on --port, refusing the first FAKE_RAG_REFUSALS probes
//   (default 2) with 503; with FAKE_RAG_SERVE=0 it exits after recording. Otherwise it is a ModelScope
//   download: it writes config.json into --save_dir, then fails (that file left behind) when
//   FAKE_DOWNLOAD_FAIL=1; with FAKE_DOWNLOAD_HANG naming a file, it writes a file FAKE_DOWNLOAD_DEPTH
//   folders down (default 0), starts a helper process that ignores SIGTERM, writes its own pid and the
//   helper's there ("<pid> <helper>", as the sandbox's process namespace numbers them) and prints a line
//   every 0.2 s for a minute. SIGTERM ends it after it has written to "<that file>.term" whether its save
//   folder was still there ("present" or "gone").
//
//   drovik_test::rag_tools tools(dir.path());
//   env["PATH"] = tools.path();
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace drovik_test {

class rag_tools {
  public:
    explicit rag_tools(const std::string& dir) : bin_(dir + "/bin") {
        std::filesystem::create_directories(bin_);
        set_pip_list("Package    Version\n---------- -------\nzyn_rag    0.3.1\n");
        write("zyn-python3", kInterpreter, 0755);
        write("rag_serve.py", kServe, 0644);
    }

    // What "pip3 list" prints; a non-zero `status` makes it fail.
    void set_pip_list(const std::string& text, int status = 0) {
        write("pip3", "#!/bin/sh\ncat <<'EOF'\n" + text + "EOF\nexit " + std::to_string(status) + "\n", 0755);
    }

    const std::string& bin() const { return bin_; }
    // A search path with the stand-ins first.
    std::string path() const { return bin_ + ":/usr/bin:/bin"; }

  private:
    void write(const std::string& name, const std::string& text, mode_t mode) {
        std::ofstream(bin_ + "/" + name) << text;
        ::chmod((bin_ + "/" + name).c_str(), mode);
    }

    static constexpr const char* kInterpreter = R"sh(#!/bin/sh
case " $* " in
*"/run_script.py "*) exec /usr/bin/python3 "$(dirname "$0")/rag_serve.py" "$@" ;;
esac
model='' save=''
while [ $# -gt 0 ]; do
  case "$1" in
  --model) model=$2; shift ;;
  --save_dir) save=$2; shift ;;
  esac
  shift
done
mkdir -p "$save" && printf '{"model": "%s"}\n' "$model" > "$save/config.json"
if [ -n "$FAKE_DOWNLOAD_HANG" ]; then
  deep=$save i=0
  while [ $i -lt "${FAKE_DOWNLOAD_DEPTH:-0}" ]; do deep=$deep/d i=$((i + 1)); done
  mkdir -p "$deep" && : > "$deep/part"
  (trap '' TERM; : > "$FAKE_DOWNLOAD_HANG.helper"; exec sleep 60) &
  until [ -e "$FAKE_DOWNLOAD_HANG.helper" ]; do sleep 0.01; done
  trap 'if [ -d "$save" ]; then s=present; else s=gone; fi; echo $s > "$FAKE_DOWNLOAD_HANG.term"; exit 143' TERM
  echo "$$ $!" > "$FAKE_DOWNLOAD_HANG.new" && mv "$FAKE_DOWNLOAD_HANG.new" "$FAKE_DOWNLOAD_HANG"
  i=0
  while [ $i -lt 300 ]; do sleep 0.2; echo "still downloading"; i=$((i + 1)); done
fi
if [ "$FAKE_DOWNLOAD_FAIL" = 1 ]; then echo "download of $model failed" >&2; exit 1; fi
echo "downloaded $model"
)sh";

    static constexpr const char* kServe = R"py(import http.server, json, os, sys
args = sys.argv[1:]
package = os.path.dirname(args[0])
fds = {}
for fd in os.listdir('/proc/self/fd'):
    try:
        target = os.readlink('/proc/self/fd/' + fd)
    except OSError:
        continue  # the listing's own descriptor, closed by now
    if not target.startswith('/proc/'):
        fds[fd] = target
with open(os.path.join(package, 'started.json'), 'w') as f:
    json.dump({'args': args, 'fds': fds, 'pid': os.getpid(), 'sid': os.getsid(0)}, f)
with open(os.path.join(package, 'rag.pid'), 'w') as f:
    f.write(str(os.getpid()))
print('rag service started on port', args[args.index('--port') + 1], flush=True)
if os.environ.get('FAKE_RAG_SERVE') == '0':
    sys.exit(0)
refusals = int(os.environ.get('FAKE_RAG_REFUSALS', '2'))
probes = [0]

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        probes[0] += 1
        ready = self.path == '/openapi.json' and probes[0] > refusals
        body = b'{"openapi": "3.1.0"}' if ready else b'loading'
        self.send_response(200 if ready else 503)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *a):
        print(fmt % a, flush=True)

http.server.HTTPServer(('127.0.0.1', int(args[args.index('--port') + 1])), Handler).serve_forever()
)py";

    std::string bin_;
};

}  // namespace drovik_test
