// An independent libp2p peer (TCP, Noise, Yamux, mDNS) for the discovery interoperability
// test. It listens on the loopback, prints its own identity and addresses, then one line
// per discovered peer, and exits after the given number of seconds.
//
//   node mdns_peer.mjs [seconds] [query interval in ms]
//
// Output lines (one fact per line, easy to match):
//   self <peer id>
//   addr <multiaddr>
//   ready
//   discovered <peer id> <multiaddr> [<multiaddr> ...]
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'

const seconds = Number(process.argv[2] ?? '10')
const interval = Number(process.argv[3] ?? '1000')

const node = await createLibp2p({
  addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: [mdns({ interval })]
})

node.addEventListener('peer:discovery', (evt) => {
  const { id, multiaddrs } = evt.detail
  console.log(`discovered ${id.toString()} ${multiaddrs.map((m) => m.toString()).join(' ')}`)
})

await node.start()
console.log(`self ${node.peerId.toString()}`)
for (const ma of node.getMultiaddrs()) console.log(`addr ${ma.toString()}`)
console.log('ready')

setTimeout(async () => {
  await node.stop()
  process.exit(0)
}, seconds * 1000)
