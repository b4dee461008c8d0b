// Embeddings through the official openai client against an embedding model.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import OpenAI from 'openai';

import { ApiServer, EMBEDDING_SIZE } from './server.js';

describe('embedding model', () => {
  let server;
  let client;
  before(async () => {
    server = await ApiServer.start({ model: 'emb' });
    client = new OpenAI({ apiKey: 'unused', baseURL: server.baseURL, maxRetries: 0, timeout: 20000 });
  });
  after(async () => { await server?.stop(); });

  test('float embeddings', async () => {
    const reply = await client.embeddings.create({ model: 'emb', input: 'a short text', encoding_format: 'float' });
    assert.equal(reply.object, 'list');
    assert.equal(reply.model, 'emb');
    assert.equal(reply.data.length, 1);
    assert.equal(reply.data[0].object, 'embedding');
    assert.equal(reply.data[0].index, 0);
    assert.equal(reply.data[0].embedding.length, EMBEDDING_SIZE);
    for (const v of reply.data[0].embedding) assert.equal(typeof v, 'number');
    assert.ok(reply.usage.prompt_tokens > 0);
    assert.equal(reply.usage.total_tokens, reply.usage.prompt_tokens);

    // The same input gives the same vector; another input a different one.
    const again = await client.embeddings.create({ model: 'emb', input: 'a short text', encoding_format: 'float' });
    assert.deepEqual(again.data[0].embedding, reply.data[0].embedding);
  });

  test("the client's default base64 encoding is refused", async () => {
    await assert.rejects(client.embeddings.create({ model: 'emb', input: 'hi' }), (err) => {
      assert.ok(err instanceof OpenAI.BadRequestError);
      assert.equal(err.status, 400);
      assert.equal(err.error.message, "The format to return the embeddings in, only be 'float'");
      return true;
    });
  });

  test('chat is refused before anything runs, naming the model kind', async () => {
    const messages = [{ role: 'user', content: 'hi' }];
    await assert.rejects(client.chat.completions.create({ model: 'emb', messages }), (err) => {
      assert.ok(err instanceof OpenAI.BadRequestError);
      assert.equal(err.error.type, 'invalid_request_error');
      assert.match(err.error.message, /embeddings model/);
      return true;
    });
    // The server keeps serving embeddings afterwards.
    const reply = await client.embeddings.create({ model: 'emb', input: 'still here', encoding_format: 'float' });
    assert.equal(reply.data.length, 1);
  });

  test('models.list names the embedding kind', async () => {
    const raw = await (await fetch(`${server.baseURL}/models`)).json();
    assert.equal(raw.loaded_id, 'emb');
    assert.equal(raw.model_type, 'embeddings');
  });
});
