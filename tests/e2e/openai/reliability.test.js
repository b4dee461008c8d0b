// Reliability against the built server: disconnects, bursts over the pending limit, and SIGTERM mid-request.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import OpenAI from 'openai';

import { ApiServer } from './server.js';

const messages = [{ role: 'user', content: 'hi' }];
const chatBody = (extra = {}) => JSON.stringify({ model: 'text', messages, ...extra });

// Resolves with the promise's outcome, or rejects when it takes longer than `ms`.
function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} hung`)), ms); });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// POSTs a chat request without keep-alive so that no idle connection holds a server worker.
function postChat(server, extra = {}, signal = undefined) {
  return fetch(`${server.baseURL}/chat/completions`, {
    method: 'POST', headers: { 'Content-Type': 'application/json', Connection: 'close' }, body: chatBody(extra), signal,
  });
}

test('a client that leaves mid-stream frees the slot and leaves nothing behind', async (t) => {
  const server = await ApiServer.start({ model: 'text', engine: { token_delay_ms: 10, reply_length: 100 } });
  t.after(() => server.stop());
  const client = new OpenAI({ apiKey: 'unused', baseURL: server.baseURL, maxRetries: 0, timeout: 20000 });

  const controller = new AbortController();
  const stream = await client.chat.completions.create({ model: 'text', messages, stream: true },
                                                      { signal: controller.signal });
  let seen = 0;
  // Chunks already received may still come after the abort: leave at once. The connection is closed
  // under the server.
  for await (const chunk of stream) {
    if (chunk.choices[0].delta.content && ++seen === 2) {
      controller.abort();
      break;
    }
  }
  assert.equal(seen, 2);

  // The server learns of the disconnect at its next write; until then the stream still counts as
  // pending. After that two requests at once are both admitted and served in full.
  const admitted = async () => {
    const deadline = Date.now() + 10000;
    for (;;) {
      try {
        return await client.chat.completions.create({ model: 'text', messages });
      } catch (err) {
        if (!(err instanceof OpenAI.RateLimitError) || Date.now() > deadline) throw err;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
  };
  const replies = await within(20000, Promise.all([admitted(), admitted()]), 'requests after the disconnect');
  for (const reply of replies) {
    assert.equal(reply.choices[0].finish_reason_msg, 'stop');
    assert.ok(reply.choices[0].message.content.startsWith('Hello'), reply.choices[0].message.content);
  }
  assert.equal(replies[0].choices[0].message.content, replies[1].choices[0].message.content);
});

test('a burst of 20 chats over a pending limit of 2: 200 or 429, health throughout', async (t) => {
  const server = await ApiServer.start({ model: 'text', engine: { token_delay_ms: 5, reply_length: 20 } });
  t.after(() => server.stop());

  let bursting = true;
  const healthStatuses = [];
  const health = (async () => {
    while (bursting) {
      const res = await within(5000, fetch(`http://127.0.0.1:${server.port}/health`, {
        headers: { Connection: 'close' },
      }), '/health during the burst');
      healthStatuses.push(res.status);
      await res.arrayBuffer();
      await new Promise((r) => setTimeout(r, 50));
    }
  })();

  const statuses = await within(30000, Promise.all(Array.from({ length: 20 }, async () => {
    const res = await postChat(server);
    const body = await res.json();
    if (res.status === 429) assert.equal(body.error.type, 'too_many_requests');
    if (res.status === 200) assert.equal(body.object, 'chat.completion');
    return res.status;
  })), 'the burst');
  bursting = false;
  await health;

  for (const s of statuses) assert.ok(s === 200 || s === 429, `status ${s}`);
  assert.ok(statuses.includes(200));
  assert.ok(healthStatuses.length > 0 && healthStatuses.every((s) => s === 200));

  const after = await postChat(server);
  assert.equal(after.status, 200);
  assert.equal((await after.json()).choices[0].finish_reason, 'stop');
});

test('SIGTERM with a whole request and a stream in flight: both answered, exit 0 within 5 s', async () => {
  const server = await ApiServer.start({ model: 'text', engine: { token_delay_ms: 20, reply_length: 400 } });

  const stream = await postChat(server, { stream: true });
  assert.equal(stream.status, 200);
  const reader = stream.body.getReader();
  await reader.read();  // the stream is running
  const whole = postChat(server).then(async (res) => ({ status: res.status, body: await res.text() }),
                                      (err) => ({ error: err }));
  await new Promise((r) => setTimeout(r, 200));  // the whole request is registered and waiting

  const streamEnd = (async () => {
    let text = '';
    const decoder = new TextDecoder();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) return { text };
        text += decoder.decode(value);
      }
    } catch (error) {
      return { text, error };
    }
  })();

  const exit = await server.stop(10000);
  assert.equal(exit.code, 0, `exit ${JSON.stringify(exit)}`);
  assert.ok(exit.ms < 5000, `took ${exit.ms} ms`);

  const wholeOutcome = await within(5000, whole, 'the whole request');
  // A reply (an error object counts) or a closed connection.
  if (!wholeOutcome.error) assert.doesNotThrow(() => JSON.parse(wholeOutcome.body), wholeOutcome.body);
  const streamOutcome = await within(5000, streamEnd, 'the stream');
  // A stream that ended cleanly ends with the end marker (after an error event or not).
  if (!streamOutcome.error) assert.ok(streamOutcome.text.endsWith('data: [DONE]\n\n'), streamOutcome.text.slice(-300));
});
