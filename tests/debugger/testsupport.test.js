// The adapter under Microsoft's own test client for debug adapters
// (@vscode/debugadapter-testsupport, installed into tests/debugger/node_modules by
// scripts/install-deps.sh --test): emulator-run --dap started as an editor starts it.
//
//     EMULATOR_RUN=path/to/emulator-run node --test testsupport.test.js
'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

let DebugClient;
try {
    ({ DebugClient } = require('@vscode/debugadapter-testsupport'));
} catch (error) {
    throw new Error('no @vscode/debugadapter-testsupport in tests/debugger/node_modules: ' +
                    'scripts/install-deps.sh --test installs it');
}

const RUNNER = process.env.EMULATOR_RUN || 'emulator-run';

const APP = `-- counts the keys
local count = 0
function on_key(code, char)
  count = count + 1
  local doubled = code * 2
  terminal.display.write(0, 0, "key " .. count)
end
`;
const SCENARIO = `name: two keys
app: app.lua
steps:
- type: A
- type: B
- expect: {display: {line: 0, equals: key 2}}
`;

// A folder with the application and the scenario, removed after the test.
function fixture(t) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrik-dap-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    fs.writeFileSync(path.join(dir, 'app.lua'), APP);
    fs.writeFileSync(path.join(dir, 'scenario.yaml'), SCENARIO);
    return { app: path.join(dir, 'app.lua'), scenario: path.join(dir, 'scenario.yaml') };
}

async function adapter(t) {
    const dc = new DebugClient(RUNNER, '--dap', 'tavrik');
    dc.defaultTimeout = 20000;
    await dc.start();
    t.after(() => dc.stop());
    return dc;
}

test('a breakpoint in on_key is hit, its frame read, and the run passes', async t => {
    const files = fixture(t);
    const dc = await adapter(t);
    await dc.hitBreakpoint({ scenario: files.scenario }, { path: files.app, line: 5 });
    const stack = await dc.stackTraceRequest({ threadId: 1 });
    assert.equal(stack.body.stackFrames[0].name, 'on_key');
    const scopes = await dc.scopesRequest({ frameId: stack.body.stackFrames[0].id });
    assert.deepEqual(scopes.body.scopes.map(s => s.name), ['Locals', 'Upvalues', 'Globals']);
    const locals = await dc.variablesRequest({
        variablesReference: scopes.body.scopes[0].variablesReference });
    const code = locals.body.variables.find(v => v.name === 'code');
    assert.equal(code.value, '65');
    const sum = await dc.evaluateRequest({ expression: 'count + code',
                                           frameId: stack.body.stackFrames[0].id });
    assert.equal(sum.body.result, '66');
    await dc.setBreakpointsRequest({ source: { path: files.app }, breakpoints: [] });
    await Promise.all([
        dc.continueRequest({ threadId: 1 }),
        dc.assertOutput('stdout', 'PASS ' + files.scenario),
        dc.waitForEvent('terminated'),
    ]);
});

test('a breakpoint on a comment line moves to the next line with code', async t => {
    const files = fixture(t);
    const dc = await adapter(t);
    // Line 1 is a comment: the breakpoint lands on line 2, which runs when the application
    // starts.
    await dc.hitBreakpoint({ scenario: files.scenario }, { path: files.app, line: 1 },
                           { path: files.app, line: 2 },
                           { path: files.app, line: 2, verified: true });
});

test('stepping over and back', async t => {
    const files = fixture(t);
    const dc = await adapter(t);
    await dc.hitBreakpoint({ scenario: files.scenario }, { path: files.app, line: 4 });
    await Promise.all([dc.nextRequest({ threadId: 1 }),
                       dc.assertStoppedLocation('step', { path: files.app, line: 5 })]);
    await Promise.all([dc.stepBackRequest({ threadId: 1 }),
                       dc.assertStoppedLocation('step', { path: files.app, line: 4 })]);
});

test('an unknown command gets an error response', async t => {
    const dc = await adapter(t);
    await dc.initializeRequest();
    await assert.rejects(dc.customRequest('fly'), /unknown command: fly/);
    const threads = await dc.threadsRequest();
    assert.equal(threads.body.threads[0].name, 'terminal application');
});
