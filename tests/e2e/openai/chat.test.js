// Chat completions, the stop route and the model list through the official openai client.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { ApiServer, INTERRUPTED, REPLY_TEXT } from './server.js';

const messages = [
  { role: 'system', content: 'You are brief.' },
  { role: 'user', content: 'Say hello.' },
];

describe('text model', () => {
  let server;
  let client;
  before(async () => {
    server = await ApiServer.start({ model: 'text' });
    client = new OpenAI({ apiKey: 'unused', baseURL: server.baseURL, maxRetries: 0, timeout: 20000 });
  });
  after(async () => { await server?.stop(); });

  test('whole reply', async () => {
    const reply = await client.chat.completions.create({ model: 'text', messages });
    assert.match(reply.id, /^chatcmpl-[0-9A-Za-z]{32}$/);
    assert.equal(reply.object, 'chat.completion');
    assert.equal(reply.model, 'text');
    assert.equal(reply.choices.length, 1);
    assert.equal(reply.choices[0].message.role, 'assistant');
    assert.equal(reply.choices[0].message.content, REPLY_TEXT);
    assert.equal(reply.choices[0].finish_reason, 'stop');
    assert.equal(reply.choices[0].finish_reason_msg, 'stop');
    assert.ok(reply.usage.completion_tokens > 0);
    assert.ok(reply.usage.prompt_tokens > 0);
    assert.equal(reply.usage.total_tokens, reply.usage.completion_tokens + reply.usage.prompt_tokens);
  });

  test('streamed reply opens with the role and closes once', async () => {
    const stream = await client.chat.completions.create({ model: 'text', messages, stream: true });
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);

    assert.ok(chunks.length >= 3, `only ${chunks.length} chunks`);
    assert.deepEqual(chunks[0].choices[0].delta, { role: 'assistant' });
    const ids = new Set(chunks.map((c) => c.id));
    assert.equal(ids.size, 1);
    assert.match(chunks[0].id, /^chatcmpl-/);
    for (const c of chunks) assert.equal(c.object, 'chat.completion.chunk');

    const text = chunks.map((c) => c.choices[0].delta.content ?? '').join('');
    assert.equal(text, REPLY_TEXT);
    const closing = chunks.filter((c) => c.choices[0].finish_reason !== null);
    assert.equal(closing.length, 1);
    const last = chunks.at(-1);
    assert.equal(closing[0], last);
    assert.equal(last.choices[0].finish_reason, 'stop');
    assert.equal(last.choices[0].finish_reason_msg, 'stop');
    assert.ok(last.usage.completion_tokens > 0);
    assert.match(last.system_fingerprint, /^fp_[0-9A-Za-z]{32}$/);
    for (const c of chunks.slice(0, -1)) assert.equal(c.choices[0].finish_reason_msg, 'generating');
  });

  test('the raw stream ends with [DONE]', async () => {
    const res = await fetch(`${server.baseURL}/chat/completions`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'text', messages, stream: true }),
    });
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-type'), /^text\/event-stream/);
    const body = await res.text();
    assert.ok(body.endsWith('data: [DONE]\n\n'), body.slice(-200));
    assert.equal(body.split('data: [DONE]').length, 2);
    for (const event of body.split('\n\n').filter(Boolean)) assert.match(event, /^data: /);
  });

  test('refusals come back as the client error classes', async () => {
    await assert.rejects(client.chat.completions.create({ model: 'nope', messages }), (err) => {
      assert.ok(err instanceof OpenAI.BadRequestError);
      assert.equal(err.status, 400);
      assert.equal(err.error.type, 'invalid_request_error');
      assert.equal(err.error.message, 'request model(nope) is not available.');
      return true;
    });
    await assert.rejects(client.chat.completions.create({ model: 'emb', messages }), (err) => {
      assert.ok(err instanceof OpenAI.BadRequestError);
      assert.match(err.error.message, /^request model\(emb\) is not loaded/);
      return true;
    });
  });

  test('embeddings are refused while a chat model is loaded', async () => {
    await assert.rejects(client.embeddings.create({ model: 'text', input: 'hi', encoding_format: 'float' }), (err) => {
      assert.ok(err instanceof OpenAI.BadRequestError);
      assert.equal(err.error.message, "The model can't support embeddings, please run embeddings-model.");
      return true;
    });
  });

  test('models.list', async () => {
    const models = [];
    for await (const m of client.models.list()) models.push(m);
    assert.deepEqual(models.map((m) => m.id).sort(), ['emb', 'text']);
    for (const m of models) {
      assert.equal(m.object, 'model');
      assert.equal(m.owned_by, 'drovik');
      assert.equal(typeof m.created, 'string');
    }
    const raw = await (await fetch(`${server.baseURL}/models`)).json();
    assert.equal(raw.loaded_id, 'text');
    assert.equal(raw.model_type, 'llm');
    // The model switch is not routed: the HTTP server's own 404, and the loaded model stays.
    const sw = await fetch(`${server.baseURL}/models/switch/emb`);
    assert.equal(sw.status, 404);
    assert.equal(await sw.text(), '');
    assert.equal((await (await fetch(`${server.baseURL}/models`)).json()).loaded_id, 'text');
  });

  test('a non-boolean "stream" gives a whole reply; the paths also answer without /v1', async () => {
    const res = await fetch(`http://127.0.0.1:${server.port}/chat/completions`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'text', messages, stream: 'yes' }),
    });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
    const reply = await res.json();
    assert.equal(reply.object, 'chat.completion');
    assert.equal(reply.choices[0].message.content, REPLY_TEXT);
    const models = await fetch(`http://127.0.0.1:${server.port}/models`);
    assert.equal((await models.json()).object, 'list');
  });

  test('stopping an unknown completion is a 404', async () => {
    const res = await server.post('/chat/completed', { chat_id: 'chatcmpl-none' });
    assert.equal(res.status, 404);
    assert.equal(res.json.error.message, 'the chat_id = chatcmpl-none not found');
  });
});

describe('slow text model', () => {
  let server;
  let client;
  before(async () => {
    server = await ApiServer.start({ model: 'text', engine: { token_delay_ms: 20, reply_length: 400 } });
    client = new OpenAI({ apiKey: 'unused', baseURL: server.baseURL, maxRetries: 0, timeout: 30000 });
  });
  after(async () => { await server?.stop(); });

  test('the stop route ends a running stream', async () => {
    const stream = await client.chat.completions.create({ model: 'text', messages, stream: true });
    const chunks = [];
    let stopReply = null;
    for await (const chunk of stream) {
      chunks.push(chunk);
      if (!stopReply && chunk.choices[0].delta.content) {
        stopReply = await server.post('/chat/completed', { chat_id: chunk.id });
      }
    }
    assert.equal(stopReply.status, 200);
    assert.deepEqual(stopReply.json, { status: 'ok', msg: '' });
    const last = chunks.at(-1);
    assert.equal(last.choices[0].finish_reason, null);
    assert.equal(last.choices[0].finish_reason_msg, INTERRUPTED);
    assert.equal(last.usage, undefined);
    const text = chunks.map((c) => c.choices[0].delta.content ?? '').join('');
    assert.ok(text.length > 0 && text.length < 400, `streamed ${text.length} characters`);
  });
});

// The raw events of a streamed chat request: parsed "data:" chunks, and whether "[DONE]" closed it.
async function rawStream(server, extra) {
  const res = await fetch(`${server.baseURL}/chat/completions`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ model: 'text', messages, stream: true, ...extra }),
  });
  assert.equal(res.status, 200);
  const events = (await res.text()).split('\n\n').filter(Boolean);
  assert.equal(events.at(-1), 'data: [DONE]');
  const chunks = events.slice(0, -1).map((e) => {
    assert.match(e, /^data: \{/);
    return JSON.parse(e.slice('data: '.length));
  });
  return chunks;
}

// How the last chunk shows an early end: no finish_reason, the reason text, no usage.
function assertEarlyEnd(chunks, reason) {
  const last = chunks.at(-1);
  assert.equal(last.choices[0].finish_reason, null);
  assert.match(last.choices[0].finish_reason_msg, reason);
  assert.equal(last.usage, undefined);
  assert.equal(last.system_fingerprint, undefined);
  for (const c of chunks) assert.equal(c.choices[0].finish_reason, null);
  for (const c of chunks.slice(0, -1)) assert.equal(c.choices[0].finish_reason_msg, 'generating');
}

describe('early ends of a stream', () => {
  let server;
  before(async () => { server = await ApiServer.start({ model: 'text', engine: { reply_length: 50 } }); });
  after(async () => { await server?.stop(); });

  test('token limit', async () => {
    const chunks = await rawStream(server, { max_completion_tokens: 3 });
    assertEarlyEnd(chunks, /^generate token num = \d+ > max_completion_tokens\(3\)$/);
  });

  test('the same limit on a whole reply still finishes with "stop" and usage', async () => {
    const res = await server.post('/chat/completions', { model: 'text', messages, max_completion_tokens: 3 });
    assert.equal(res.status, 200);
    assert.equal(res.json.choices[0].finish_reason, 'stop');
    assert.match(res.json.choices[0].finish_reason_msg, /max_completion_tokens\(3\)/);
    assert.ok(res.json.usage.completion_tokens >= 3);
  });
});

describe('a decoding failure mid-stream', () => {
  let server;
  before(async () => {
    server = await ApiServer.start({ model: 'text', engine: { reply_length: 50, fail: { decode_at: 3 } } });
  });
  after(async () => { await server?.stop(); });

  test('ends the stream with the failure text, then [DONE]', async () => {
    const chunks = await rawStream(server, {});
    assertEarlyEnd(chunks, /.+/);
    assert.ok(!['generating', 'stop'].includes(chunks.at(-1).choices[0].finish_reason_msg));
  });
});
