// Ollama's JavaScript library against the gateway, in front of the stand-in engine (which
// answers "Hello from MODEL. You said: TEXT" and, offered tools, calls find with {"q":"x"}), and
// the release service's stand-in, whose catalog lists qwen3:0.6b. TARVINEL_KEYLESS_URL is a
// gateway without a key.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Ollama } from 'ollama';

const headers = { Authorization: `Bearer ${process.env.TARVINEL_API_KEY}` };
const ollama = new Ollama({ host: process.env.TARVINEL_BASE_URL, headers });
const model = 'tiny';
const hi = [{ role: 'user', content: 'hi' }];

test('list and show', async () => {
  const { models } = await ollama.list();
  assert.deepEqual(
    models.map((m) => m.name),
    [model],
  );
  assert.equal(models[0].details.format, 'safetensors');
  const shown = await ollama.show({ model });
  assert.equal(shown.details.family, 'qwen3');
  assert.deepEqual(shown.capabilities, ['completion']);
});

test('chat, whole and streamed', async () => {
  const whole = await ollama.chat({ model, messages: hi });
  assert.equal(whole.message.content, 'Hello from tiny. You said: hi');
  assert.equal(whole.done, true);
  assert.equal(whole.done_reason, 'stop');
  const pieces = [];
  let last;
  for await (const part of await ollama.chat({ model, messages: hi, stream: true })) {
    pieces.push(part.message.content);
    last = part;
  }
  assert.ok(pieces.length > 2, JSON.stringify(pieces));
  assert.equal(pieces.join(''), 'Hello from tiny. You said: hi');
  assert.equal(last.done, true);
  assert.equal(last.eval_count, 6);
});

test('chat with a tool call and its result', async () => {
  const tools = [{ type: 'function', function: { name: 'find', parameters: { type: 'object', properties: {} } } }];
  const first = await ollama.chat({ model, messages: [{ role: 'user', content: 'look' }], tools });
  assert.deepEqual(first.message.tool_calls, [{ function: { name: 'find', arguments: { q: 'x' } } }]);
  const second = await ollama.chat({
    model,
    tools,
    messages: [{ role: 'user', content: 'look' }, first.message, { role: 'tool', content: 'found it', tool_name: 'find' }],
  });
  assert.equal(second.message.content, 'Hello from tiny. You said: found it');
});

test('generate, ps, and a preload and unload by keep_alive', async () => {
  const generated = await ollama.generate({ model, prompt: 'hi' });
  assert.equal(generated.response, 'Hello from tiny. You said: hi');
  const { models } = await ollama.ps();
  assert.deepEqual(
    models.map((m) => m.name),
    [model],
  );
  assert.equal(models[0].size_vram, models[0].size);
  const unloaded = await ollama.generate({ model, prompt: '', keep_alive: 0 });
  assert.equal(unloaded.done_reason, 'unload');
  for (let i = 0; i < 100 && (await ollama.ps()).models.length > 0; ++i) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual((await ollama.ps()).models, []);
  const loaded = await ollama.generate({ model, prompt: '' });
  assert.equal(loaded.done_reason, 'load');
  assert.equal((await ollama.ps()).models.length, 1);
});

test('errors as the library surfaces them', async () => {
  await assert.rejects(ollama.chat({ model: 'nope', messages: hi }), (e) => {
    assert.equal(e.name, 'ResponseError');
    assert.equal(e.status_code, 404);
    assert.equal(e.error, 'model "nope" not found, try pulling it first');
    return true;
  });
  const keyless = new Ollama({ host: process.env.TARVINEL_BASE_URL });
  await assert.rejects(keyless.list(), (e) => {
    assert.equal(e.status_code, 401);
    return true;
  });
});

test('pull of a catalog model, streamed and whole, and no pull without a key', async () => {
  const parts = [];
  for await (const part of await ollama.pull({ model: 'qwen3:0.6b', stream: true })) parts.push(part);
  assert.equal(parts.at(-1).status, 'success');
  const weights = parts.filter((p) => p.status === 'pulling model.safetensors');
  assert.ok(weights.length > 0, JSON.stringify(parts));
  assert.match(weights.at(-1).digest, /^sha256:[0-9a-f]{64}$/);
  assert.equal(weights.at(-1).completed, weights.at(-1).total);
  const { models } = await ollama.list();
  assert.deepEqual(models.map((m) => m.name).sort(), ['qwen3:0.6b', model]);
  const answer = await ollama.chat({ model: 'qwen3:0.6b', messages: hi });
  assert.equal(answer.message.content, 'Hello from qwen3:0.6b. You said: hi');

  // Pulled again, the files are all there: success without a transfer.
  assert.deepEqual(await ollama.pull({ model: 'qwen3:0.6b' }), { status: 'success' });
  await assert.rejects(ollama.pull({ model: 'qwen3:8b-nope' }), (e) => {
    assert.equal(e.status_code, 404);
    return true;
  });
  const keyless = new Ollama({ host: process.env.TARVINEL_KEYLESS_URL });
  await assert.rejects(keyless.pull({ model: 'qwen3:0.6b' }), (e) => {
    assert.equal(e.status_code, 403);
    assert.equal(e.error, 'pulls through the API need tarvinel serve --all --api-key-file');
    return true;
  });
});
