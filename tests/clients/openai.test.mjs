// OpenAI's TypeScript SDK against the gateway, in front of the stand-in engine (which answers
// "Hello from MODEL. You said: TEXT" and, offered tools, calls find with {"q":"x"}).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';

const client = new OpenAI({
  baseURL: `${process.env.TARVINEL_BASE_URL}/v1`,
  apiKey: process.env.TARVINEL_API_KEY,
  maxRetries: 0,
  timeout: 20_000,
});
const model = 'tiny';
const hi = [{ role: 'user', content: 'hi' }];
const tools = [
  {
    type: 'function',
    function: { name: 'find', description: 'Finds a thing', parameters: { type: 'object', properties: { q: { type: 'string' } } } },
  },
];

test('models.list lists the library', async () => {
  const ids = [];
  for await (const m of client.models.list()) ids.push(m.id);
  assert.deepEqual(ids, [model]);
});

test('a chat completion', async () => {
  const c = await client.chat.completions.create({ model, messages: hi });
  assert.equal(c.choices[0].message.content, 'Hello from tiny. You said: hi');
  assert.equal(c.choices[0].finish_reason, 'stop');
  assert.equal(c.usage.completion_tokens, 6);
});

test('a streamed chat completion', async () => {
  const stream = await client.chat.completions.create({
    model,
    messages: hi,
    stream: true,
    stream_options: { include_usage: true },
  });
  const pieces = [];
  let finish = null;
  let usage = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    const choice = chunk.choices[0];
    if (!choice) continue;
    if (choice.delta.content) pieces.push(choice.delta.content);
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  assert.ok(pieces.length > 1, `one piece per word, got ${JSON.stringify(pieces)}`);
  assert.equal(pieces.join(''), 'Hello from tiny. You said: hi');
  assert.equal(finish, 'stop');
  assert.equal(usage?.completion_tokens, 6);
});

test('a tool call, whole and streamed', async () => {
  const whole = await client.chat.completions.create({ model, messages: [{ role: 'user', content: 'look' }], tools });
  const call = whole.choices[0].message.tool_calls?.[0];
  assert.equal(whole.choices[0].finish_reason, 'tool_calls');
  assert.equal(call?.function.name, 'find');
  assert.deepEqual(JSON.parse(call.function.arguments), { q: 'x' });

  const streamed = await client.chat.completions
    .stream({ model, messages: [{ role: 'user', content: 'look' }], tools })
    .finalChatCompletion();
  const got = streamed.choices[0].message.tool_calls?.[0];
  assert.equal(got?.function.name, 'find');
  assert.deepEqual(JSON.parse(got.function.arguments), { q: 'x' });

  const answered = await client.chat.completions.create({
    model,
    tools,
    messages: [
      { role: 'user', content: 'look' },
      whole.choices[0].message,
      { role: 'tool', tool_call_id: call.id, content: 'found it' },
    ],
  });
  assert.equal(answered.choices[0].message.content, 'Hello from tiny. You said: found it');
});

test('a wrong key is an AuthenticationError', async () => {
  const wrong = new OpenAI({ baseURL: client.baseURL, apiKey: 'not-the-key', maxRetries: 0 });
  await assert.rejects(wrong.chat.completions.create({ model, messages: hi }), (e) => {
    assert.ok(e instanceof OpenAI.AuthenticationError, String(e));
    assert.equal(e.code, 'invalid_api_key');
    return true;
  });
});
