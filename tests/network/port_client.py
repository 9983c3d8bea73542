#!/usr/bin/env python3
"""A RIP (or the auxiliary unit) on the status port 9101 and the control port 9102, written from the ports'
record layouts with struct. Every command prints what it got as flat "key=value" lines (nested fields dotted).

  port_client.py status REQUEST... [--backup FILE]   one connection, the requests in order
  port_client.py two                                 two status connections at once
  port_client.py word WORD [WORD...]                 control words without data, each reply
  port_client.py fw_update FILE [--length N]         the package; --length sends N as the length instead
  port_client.py copyfile PATH FILE [--raw-path HEX] [--length N] [--cut]
  port_client.py set_date Y M D h m s
  port_client.py vl_connect VERSION COUNT [--ready FILE] [--quiet-ms MS]   FILE.<i> made after record i
  port_client.py hold N SECONDS                      N status connections held open, then request 6 on each
  port_client.py package FILE                        writes a small update package (one member, "PKGINST")
  port_client.py script                              the commands above, one per line of standard input, each
                                                     followed by "done=<n>" (one interpreter for many cases)
"""
import argparse
import os
import shlex
import socket
import struct
import sys
import time

STATUS_PORT, CONTROL_PORT = 9101, 9102
STATUS = struct.Struct('<B38sB8si')
INKS_HEAD = struct.Struct('<BB')
INK_ENTRY = struct.Struct('<B63s')
MACHINE = struct.Struct('<32s32s32s16s16s16sii')
MODE = struct.Struct('<c39sHHBBBBBBBB')
CONFIG = struct.Struct('<32s32s32s32sBBH8H108s')
TIME = struct.Struct('<8H')
assert STATUS.size == 52 and INKS_HEAD.size + 8 * INK_ENTRY.size == 514 and MACHINE.size == 152
assert MODE.size == 52 and CONFIG.size == 256 and TIME.size == 16


def text(raw):
    return raw.split(b'\0', 1)[0].decode('latin-1')


def terminated(raw):
    """Whether a text field holds its terminating zero."""
    return b'\0' in raw


def recv_exact(s, n):
    data = b''
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError(f'closed after {len(data)} of {n} bytes')
        data += chunk
    return data


def connect(port):
    return socket.create_connection(('127.0.0.1', port), timeout=20)


def decode_config(body):
    f = CONFIG.unpack(body)
    return {'address': text(f[0]), 'mask': text(f[1]), 'language': text(f[2]), 'skin': text(f[3]),
            'machine_status': f[4], 'dual': f[5], 'width': f[6], 'time': list(f[7:15]),
            'zeros': f[15] == bytes(108)}


def decode(request, body):
    if request == 1:
        code, state, progress, levels, length = STATUS.unpack(body)
        return {'code': code, 'text': text(state), 'progress': progress, 'levels': list(levels), 'printed': length}
    if request == 2:
        count, dual = INKS_HEAD.unpack_from(body, 0)
        entries = []
        for i in range(8):
            colour, name = INK_ENTRY.unpack_from(body, 2 + 64 * i)
            entries.append({'colour': colour, 'name': text(name), 'terminated': terminated(name)})
        return {'count': count, 'dual': dual, 'entries': entries}
    if request == 4:
        f = MACHINE.unpack(body)
        return {'name': text(f[0]), 'name_terminated': terminated(f[0]), 'model': text(f[1]), 'state': text(f[2]),
                'manufacturing': text(f[3]), 'version': text(f[4]), 'order': text(f[5]), 'installed': f[6],
                'system_id': f[7]}
    if request == 5:
        modes = []
        for i in range(len(body) // MODE.size):
            raw = body[MODE.size * i:MODE.size * (i + 1)]
            f = MODE.unpack(raw)
            modes.append({'family': f[0].decode('latin-1'), 'label': text(f[1]), 'label_terminated': terminated(f[1]),
                          'x': f[2], 'y': f[3], 'level': f[4], 'passes': f[5], 'hq': f[6], 'direction': f[7],
                          'mask': f[8], 'ink': f[9], 'speed': f[10], 'last': f[11], 'zero': raw == bytes(52)})
        return {'modes': modes}
    if request == 7:
        return decode_config(body)
    return {}


def ask(s, request, backup=None):
    s.sendall(bytes([request]))
    if request == 3:
        size, = struct.unpack('<I', recv_exact(s, 4))
        image = recv_exact(s, size) if size else b''
        if backup:
            with open(backup, 'wb') as f:
                f.write(image)
        return {'request': 3, 'size': size}
    length, = struct.unpack('<H', recv_exact(s, 2))
    body = recv_exact(s, length)
    out = {'request': request, 'length': length, 'raw': body.hex() if length < 64 else ''}
    out.update(decode(request, body))
    return out


def still_open(s, wait=0.2):
    """True when the peer has not closed (nothing and no end within wait)."""
    s.settimeout(wait)
    try:
        return s.recv(1, socket.MSG_PEEK) != b''
    except socket.timeout:
        return True
    except OSError:
        return False
    finally:
        s.settimeout(20)


def flat(obj, prefix):
    if isinstance(obj, dict):
        for k, v in obj.items():
            yield from flat(v, f'{prefix}{k}.' if isinstance(v, (dict, list)) else f'{prefix}{k}')
    elif isinstance(obj, list):
        for i, v in enumerate(obj):
            yield from flat(v, f'{prefix}{i}.' if isinstance(v, (dict, list)) else f'{prefix}{i}')
    else:
        value = obj if not isinstance(obj, bool) else int(obj)
        yield f'{prefix}={value}'


def emit(obj, prefix=''):
    for line in flat(obj, prefix):
        print(line, flush=True)


def word(name):
    raw = name.encode('latin-1')
    return raw + bytes(16 - len(raw))


def run(argv):
    a = argparse.ArgumentParser()
    a.add_argument('command')
    a.add_argument('args', nargs='*')
    a.add_argument('--backup')
    a.add_argument('--length', type=int)
    a.add_argument('--raw-path')
    a.add_argument('--cut', action='store_true')
    a.add_argument('--ready')
    a.add_argument('--quiet-ms', type=int, default=300)
    o = a.parse_intermixed_args(argv)
    c, args = o.command, o.args

    if c == 'status':
        with connect(STATUS_PORT) as s:
            for i, r in enumerate(args):
                emit(ask(s, int(r), o.backup), f'r{i}.')
            emit({'open': still_open(s)})
    elif c == 'two':
        first, second = connect(STATUS_PORT), connect(STATUS_PORT)
        emit({'first': ask(first, 6)['raw'], 'second': ask(second, 6)['raw']})
        first.close()
        emit({'second_after_close': ask(second, 1)['length']})
        second.close()
    elif c == 'hold':
        count, seconds = int(args[0]), float(args[1])
        held = []
        for _ in range(count):
            try:
                held.append(connect(STATUS_PORT))
            except OSError:
                pass
        time.sleep(seconds)
        answered = 0
        for s in held:
            try:
                s.settimeout(2)
                if ask(s, 6)['raw'] == b'UOY'.hex():
                    answered += 1
            except (OSError, EOFError):
                pass
        emit({'connected': len(held), 'answered': answered})
        # A fresh connection is served once the held ones are gone: until the port has seen them go it may be
        # closed as one too many, so it is tried again for a while.
        for s in held:
            s.close()
        deadline = time.monotonic() + 20
        while True:
            try:
                with connect(STATUS_PORT) as s:
                    fresh = ask(s, 6)['raw']
                break
            except (OSError, EOFError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        emit({'fresh': fresh})
    elif c == 'word':
        with connect(CONTROL_PORT) as s:
            for i, w in enumerate(args):
                s.sendall(word(w))
                emit({'reply': recv_exact(s, 1)[0]}, f'w{i}.')
            emit({'open': still_open(s)})
    elif c == 'fw_update':
        body = open(args[0], 'rb').read()
        with connect(CONTROL_PORT) as s:
            s.sendall(word('fw_update') + struct.pack('<I', o.length if o.length is not None else len(body)))
            try:
                if o.length is None or o.length <= len(body):
                    s.sendall(body)
                reply = recv_exact(s, 1)[0]
            except (EOFError, OSError):
                reply = None
            emit({'reply': reply, 'open': reply is not None and still_open(s)})
    elif c == 'copyfile':
        body = open(args[1], 'rb').read()
        with connect(CONTROL_PORT) as s:
            s.sendall(word('copyfile'))
            ready = recv_exact(s, 1)[0]
            path = bytes.fromhex(o.raw_path) if o.raw_path else args[0].encode() + b'\0'
            path = path[:64] + bytes(max(0, 64 - len(path)))
            length = o.length if o.length is not None else len(body)
            try:
                if o.cut:
                    s.sendall(path + struct.pack('<I', length) + body[:len(body) // 2])
                    s.shutdown(socket.SHUT_WR)
                    reply = s.recv(1)
                    emit({'ready': ready, 'reply': reply[0] if reply else None})
                    return
                s.sendall(path + struct.pack('<I', length))
                if length <= len(body):
                    s.sendall(body)
                reply = recv_exact(s, 1)[0]
            except (EOFError, OSError):
                reply = None
            emit({'ready': ready, 'reply': reply, 'open': reply is not None and still_open(s)})
    elif c == 'set_date':
        y, mo, d, h, mi, se = (int(x) for x in args)
        with connect(CONTROL_PORT) as s:
            s.sendall(word('set_date'))
            ready = recv_exact(s, 1)[0]
            s.sendall(TIME.pack(y, mo, 0, d, h, mi, se, 0))
            emit({'ready': ready, 'reply': recv_exact(s, 1)[0], 'open': still_open(s)})
    elif c == 'vl_connect':
        version, count = args[0], int(args[1])
        with connect(CONTROL_PORT) as s:
            s.sendall(word('vl_connect') + word(version))
            for i in range(count):
                try:
                    record = decode_config(recv_exact(s, 256))
                except (EOFError, OSError):
                    emit({'closed': 1})
                    return
                record['utc_now'] = int(time.time())
                emit(record, f'p{i}.')
                if o.ready:
                    open(f'{o.ready}.{i}', 'w').close()
            # Nothing more than one record per status.
            s.settimeout(o.quiet_ms / 1000)
            try:
                extra = len(s.recv(4096))
            except socket.timeout:
                extra = 0
            emit({'extra': extra})
    elif c == 'package':
        import zlib
        stream = zlib.compress(b'new firmware\n' * 100, 9)
        body = bytearray(b'HEADER') + stream
        directory = struct.pack('<B3xiii500s', 7, 6, len(stream), 0, b'firmware.bin')
        position = len(body)
        body += directory + struct.pack('<8s64s44siii', b'PKGINST\0', b'F' * 64, b'7.76.1.0', position, 0, 1)
        open(args[0], 'wb').write(body)
    else:
        sys.exit(f'unknown command {c}')


def main():
    if sys.argv[1:] == ['script']:
        for n, line in enumerate(sys.stdin):
            run(shlex.split(line))
            print(f'done={n}', flush=True)
        return
    run(sys.argv[1:])


if __name__ == '__main__':
    main()
