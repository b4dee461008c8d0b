// Starts the built `api` on a free loopback port with fixture configurations written to a temp folder.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, openSync, readFileSync, rmSync, writeFileSync, closeSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const binDir = process.env.DROVIK_BIN_DIR ?? resolve(here, '../../../build/bin');

export const REPLY_TEXT = 'Hello from the stand-in engine.';
export const EMBEDDING_SIZE = 16;
export const INTERRUPTED = 'recieve signal to interrupt generate token.';

const templates = [
  { qwen: { system: '<|im_start|>system\n{}<|im_end|>\n', user: '<|im_start|>user\n{}<|im_end|>\n',
            assistant: '<|im_start|>assistant\n{}<|im_end|>\n', beg: '<|im_start|>assistant\n' } },
  { bge: { classification_token: '[CLS]', separator_token: '[SEP]' } },
];

// A free port on the loopback interface, chosen by the system.
async function freePort() {
  return new Promise((resolvePort, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolvePort(port));
    });
  });
}

function writeJson(path, value) {
  writeFileSync(path, JSON.stringify(value, null, 2));
}

// Writes api_cfg.json with a text model "text" and an embedding model "emb"; `model` picks the loaded one.
function writeFixture(dir, port, { model, engine }) {
  mkdirSync(join(dir, 'res'), { recursive: true });
  const standin = { reply_text: REPLY_TEXT, embedding_size: EMBEDDING_SIZE, ...engine };
  writeJson(join(dir, 'res', 'text.json'), { backend_type: 'genie', model: { path: [] }, standin });
  writeJson(join(dir, 'res', 'emb.json'), {
    backend_type: 'genie', model_type: 'embedding', config_version: 3, embedding_model: { path: [] }, standin,
  });
  const cfg = {
    prompt_template_list: templates,
    model_cfg_list: [
      { model_id: 'text', model_create: '1734000000000', model_owner: 'drovik', cfg_path: 'text.json',
        prompt_template_type: 'qwen' },
      { model_id: 'emb', model_create: '1734000000001', model_owner: 'drovik', cfg_path: 'emb.json',
        prompt_template_type: 'bge' },
    ],
    http_cfg: [{ ip: '127.0.0.1' }, { port }],
    pyrrow_backend: { genie_log_level: 1 },
    work_folder: dir,
    dsp_skel_folder: './',
    res_folder: './res/',
    log_level: 'ERROR',
    log_folder: './logs',
    default_model_id: model,
  };
  writeJson(join(dir, 'api_cfg.json'), cfg);
  return join(dir, 'api_cfg.json');
}

// Servers still running when the test process ends (a failed hook, an interrupted run) are killed.
const running = new Set();
process.on('exit', () => { for (const child of running) child.kill('SIGKILL'); });

// A running `api`: its base URL, its process and how to stop it.
export class ApiServer {
  static async start({ model = 'text', apiKeys = [], engine = {} } = {}) {
    const dir = mkdtempSync(join(tmpdir(), 'drovik-e2e-'));
    const port = await freePort();
    const cfgPath = writeFixture(dir, port, { model, engine });
    const args = ['--config', cfgPath];
    for (const key of apiKeys) args.push('--api_key', key);
    const out = openSync(join(dir, 'api.out'), 'w');
    const child = spawn(join(binDir, 'api'), args, { cwd: dir, stdio: ['ignore', out, out] });
    closeSync(out);
    const server = new ApiServer(dir, port, child);
    try {
      await server.waitHealthy();
    } catch (err) {
      await server.stop(1000);
      throw err;
    }
    return server;
  }

  constructor(dir, port, child) {
    this.dir = dir;
    this.port = port;
    this.child = child;
    this.baseURL = `http://127.0.0.1:${port}/v1`;
    running.add(child);
    this.exited = new Promise((resolveExit) => child.once('exit', (code, signal) => {
      running.delete(child);
      resolveExit({ code, signal });
    }));
  }

  async waitHealthy(timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    let exit = null;
    this.exited.then((e) => { exit = e; });
    while (Date.now() < deadline) {
      if (exit) throw new Error(`api exited early (${JSON.stringify(exit)}):\n${this.output()}`);
      try {
        const res = await fetch(`http://127.0.0.1:${this.port}/health`);
        if (res.ok) return;
      } catch { /* not listening yet */ }
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`api did not answer /health within ${timeoutMs} ms:\n${this.output()}`);
  }

  output() {
    try { return readFileSync(join(this.dir, 'api.out'), 'utf8').slice(-4000); } catch { return ''; }
  }

  // Raw POST of a JSON body to a route under /v1; returns status and parsed body.
  async post(route, body, headers = {}) {
    const res = await fetch(`${this.baseURL}${route}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, json, text };
  }

  // SIGTERM, then SIGKILL after `graceMs`; resolves with the exit and the time it took.
  async stop(graceMs = 5000) {
    const started = Date.now();
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), graceMs);
    const exit = await this.exited;
    clearTimeout(timer);
    rmSync(this.dir, { recursive: true, force: true });
    return { ...exit, ms: Date.now() - started };
  }
}
