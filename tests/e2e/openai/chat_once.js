// One chat completion through the official openai client, for tests that drive a server started
// elsewhere: node chat_once.js BASE_URL MODEL TEXT (the key in OPENAI_API_KEY). Prints the reply as JSON.
import OpenAI from 'openai';

const [baseURL, model, text] = process.argv.slice(2);
const client = new OpenAI({ baseURL, maxRetries: 0, timeout: 60000 });
const reply = await client.chat.completions.create({ model, messages: [{ role: 'user', content: text }] });
process.stdout.write(JSON.stringify(reply));
