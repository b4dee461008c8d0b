// API keys and the pending-request limit as the official openai client sees them.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { ApiServer, REPLY_TEXT } from './server.js';

const messages = [{ role: 'user', content: 'hi' }];

describe('api keys on', () => {
  let server;
  before(async () => { server = await ApiServer.start({ model: 'text', apiKeys: ['k1', 'k2'] }); });
  after(async () => { await server?.stop(); });

  test('a wrong key is a 401 through the client error class', async () => {
    const client = new OpenAI({ apiKey: 'wrong', baseURL: server.baseURL, maxRetries: 0 });
    await assert.rejects(client.chat.completions.create({ model: 'text', messages }), (err) => {
      assert.ok(err instanceof OpenAI.AuthenticationError);
      assert.equal(err.status, 401);
      assert.equal(err.error.type, 'authentication_error');
      assert.equal(err.error.code, 'invalid_api_key');
      return true;
    });
    await assert.rejects(client.models.list(), OpenAI.AuthenticationError);
  });

  test('each configured key is accepted', async () => {
    for (const apiKey of ['k1', 'k2']) {
      const client = new OpenAI({ apiKey, baseURL: server.baseURL, maxRetries: 0 });
      const reply = await client.chat.completions.create({ model: 'text', messages });
      assert.equal(reply.choices[0].message.content, REPLY_TEXT);
    }
  });

  test('/health needs no key', async () => {
    const res = await fetch(`http://127.0.0.1:${server.port}/health`);
    assert.equal(res.status, 200);
  });
});

describe('pending-request limit', () => {
  let server;
  before(async () => {
    server = await ApiServer.start({ model: 'text', engine: { token_delay_ms: 20, reply_length: 100 } });
  });
  after(async () => { await server?.stop(); });

  test('a third request while two wait is a 429 (no retries)', async () => {
    const client = new OpenAI({ apiKey: 'unused', baseURL: server.baseURL, maxRetries: 0, timeout: 30000 });
    const aborts = [new AbortController(), new AbortController()];
    // Two streams hold the two pending places while they are written; wait until both have started.
    const streams = [];
    for (const controller of aborts) {
      streams.push(await client.chat.completions.create({ model: 'text', messages, stream: true },
                                                        { signal: controller.signal }));
    }
    await assert.rejects(client.chat.completions.create({ model: 'text', messages }), (err) => {
      assert.ok(err instanceof OpenAI.RateLimitError);
      assert.equal(err.status, 429);
      assert.equal(err.error.message, 'Too many pending requests (current: 2, max: 2). Please try again later.');
      return true;
    });
    for (const controller of aborts) controller.abort();
    // Once they are gone, requests are admitted again.
    const deadline = Date.now() + 15000;
    for (;;) {
      try {
        const reply = await client.chat.completions.create({ model: 'text', messages });
        assert.equal(reply.choices[0].finish_reason, 'stop');
        break;
      } catch (err) {
        if (!(err instanceof OpenAI.RateLimitError) || Date.now() > deadline) throw err;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  });
});
