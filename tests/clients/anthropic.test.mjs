// Anthropic's TypeScript SDK against the gateway, in front of the stand-in engine (which
// answers "Hello from MODEL. You said: TEXT" and, offered tools, calls find with {"q":"x"}).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';

const baseURL = process.env.TARVINEL_BASE_URL;
const apiKey = process.env.TARVINEL_API_KEY;
const model = 'tiny';
const client = new Anthropic({ baseURL, apiKey, maxRetries: 0, timeout: 20_000 });
const tools = [
  {
    name: 'find',
    description: 'Finds a thing',
    input_schema: { type: 'object', properties: { q: { type: 'string' } }, required: ['q'] },
  },
];
const hi = [{ role: 'user', content: 'hi' }];

test('messages.create answers one message', async () => {
  const m = await client.messages.create({ model, max_tokens: 64, system: 'Be brief.', messages: hi });
  assert.equal(m.type, 'message');
  assert.equal(m.role, 'assistant');
  assert.equal(m.model, model);
  assert.match(m.id, /^msg_/);
  assert.deepEqual(m.content, [{ type: 'text', text: 'Hello from tiny. You said: hi' }]);
  assert.equal(m.stop_reason, 'end_turn');
  assert.equal(m.stop_sequence, null);
  assert.equal(m.usage.output_tokens, 6);
});

test('messages.create stops at max_tokens', async () => {
  const m = await client.messages.create({ model, max_tokens: 2, messages: hi });
  assert.equal(m.stop_reason, 'max_tokens');
  assert.equal(m.content[0].text, 'Hello from ');
});

test('messages.stream gives the text as it comes and the whole message', async () => {
  const stream = client.messages.stream({ model, max_tokens: 64, messages: hi });
  const pieces = [];
  stream.on('text', (t) => pieces.push(t));
  const final = await stream.finalMessage();
  assert.ok(pieces.length > 1, `one piece per word, got ${JSON.stringify(pieces)}`);
  assert.equal(pieces.join(''), 'Hello from tiny. You said: hi');
  assert.deepEqual(final.content, [{ type: 'text', text: 'Hello from tiny. You said: hi' }]);
  assert.equal(final.stop_reason, 'end_turn');
  assert.equal(final.usage.output_tokens, 6);
});

test('messages.stream with a tool call, then its result', async () => {
  const look = [{ role: 'user', content: 'look for x' }];
  const stream = client.messages.stream({ model, max_tokens: 64, tools, messages: look });
  const partials = [];
  stream.on('inputJson', (partial) => partials.push(partial));
  const first = await stream.finalMessage();
  assert.equal(first.stop_reason, 'tool_use');
  const call = first.content.find((b) => b.type === 'tool_use');
  assert.ok(call, JSON.stringify(first.content));
  assert.equal(call.name, 'find');
  assert.deepEqual(call.input, { q: 'x' });
  assert.ok(partials.length >= 2, `the arguments come in pieces, got ${JSON.stringify(partials)}`);

  const second = await client.messages
    .stream({
      model,
      max_tokens: 64,
      tools,
      messages: [
        ...look,
        { role: 'assistant', content: first.content },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: 'found it' }] },
      ],
    })
    .finalMessage();
  assert.equal(second.stop_reason, 'end_turn');
  assert.equal(second.content[0].text, 'Hello from tiny. You said: found it');
});

test('messages.countTokens counts the prompt', async () => {
  const counted = await client.messages.countTokens({ model, messages: hi });
  assert.deepEqual(counted, { input_tokens: 1 });
});

test('models.list lists the library', async () => {
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  assert.deepEqual(ids, [model]);
});

test('a wrong key is an AuthenticationError', async () => {
  const wrong = new Anthropic({ baseURL, apiKey: 'not-the-key', maxRetries: 0, timeout: 20_000 });
  await assert.rejects(wrong.messages.create({ model, max_tokens: 8, messages: hi }), (e) => {
    assert.ok(e instanceof Anthropic.AuthenticationError, String(e));
    assert.equal(e.status, 401);
    assert.equal(e.error.type, 'error');
    assert.equal(e.error.error.type, 'authentication_error');
    return true;
  });
});

test('an unknown model is a NotFoundError', async () => {
  await assert.rejects(client.messages.create({ model: 'nope', max_tokens: 8, messages: hi }), (e) => {
    assert.ok(e instanceof Anthropic.NotFoundError, String(e));
    return true;
  });
});
