-- The MCU's UART (link type USER0, 147): one packet per link frame, XMODEM block
-- or answer byte, the bytes as they crossed; the direction in the packet's flags
-- (inbound: from the MCU to the hub's CPU).
--
-- Link frame: AA, control byte (client id or control kind in bits 7-4, sequence
-- number in bits 3-0), then for a data frame the payload length n, the command
-- and n payload bytes; last the CRC-16/XMODEM of everything before it, low byte
-- first. Control kinds: 8 acknowledgement, 9 synchronisation acknowledgement,
-- 0xA probe. XMODEM-CRC during an update: SOH, block number, its complement, 128
-- data bytes, CRC high byte first; EOT, ACK, NAK, CAN and 'C' alone; the
-- bootloader's handshake text.
--
-- A packet that is none of these, or is cut short, is marked malformed; nothing
-- here may raise a Lua error on any bytes.

local uplink = Proto("uplink", "MCU link frame")
local xmodem = Proto("xmodem", "XMODEM-CRC")

local KIND_NAMES = { [8] = "ack", [9] = "sync", [10] = "probe" }
-- The commands the link itself gives a meaning; the rest belong to the MCU's application.
local CMD_NAMES = {
    [0x00] = "hello",
    [0x04] = "GPIO pulse",
    [0x06] = "version report",
    [0x20] = "version query",
    [0x24] = "reset into the bootloader",
}

local f = uplink.fields
f.control = ProtoField.uint8("uplink.control", "Control byte", base.HEX)
f.kind = ProtoField.string("uplink.kind", "Kind")
f.cid = ProtoField.uint8("uplink.cid", "Client id", base.DEC, nil, 0xF0)
f.seq = ProtoField.uint8("uplink.seq", "Sequence number", base.DEC, nil, 0x0F)
f.len = ProtoField.uint8("uplink.len", "Payload length", base.DEC)
f.cmd = ProtoField.uint8("uplink.cmd", "Command", base.HEX, CMD_NAMES)
f.payload = ProtoField.bytes("uplink.payload", "Payload")
f.crc = ProtoField.uint16("uplink.crc", "CRC", base.HEX)
f.crc_ok = ProtoField.bool("uplink.crc_ok", "CRC good")
f.retrans = ProtoField.framenum("uplink.retransmission_of", "Retransmission of frame")
f.noise = ProtoField.bytes("uplink.noise", "Bytes that are no frame")

local e = {
    bad_crc = ProtoExpert.new("uplink.bad_crc", "Bad CRC: the receiver drops this frame", expert.group.CHECKSUM,
        expert.severity.ERROR),
    bad_len = ProtoExpert.new("uplink.bad_length", "Frame length does not match its header", expert.group.MALFORMED,
        expert.severity.ERROR),
    noise = ProtoExpert.new("uplink.not_a_frame", "No frame: line noise or a damaged start", expert.group.MALFORMED,
        expert.severity.ERROR),
    retrans = ProtoExpert.new("uplink.retransmission", "Retransmission", expert.group.SEQUENCE, expert.severity.NOTE),
    xbad_crc = ProtoExpert.new("xmodem.bad_crc", "Bad block CRC", expert.group.CHECKSUM, expert.severity.ERROR),
    xbad_num = ProtoExpert.new("xmodem.bad_complement", "Block number and complement disagree",
        expert.group.MALFORMED, expert.severity.ERROR),
    xshort = ProtoExpert.new("xmodem.bad_length", "Block is not 133 bytes", expert.group.MALFORMED,
        expert.severity.ERROR),
}
uplink.experts = { e.bad_crc, e.bad_len, e.noise, e.retrans }
xmodem.experts = { e.xbad_crc, e.xbad_num, e.xshort }

local x = xmodem.fields
x.type = ProtoField.string("xmodem.type", "Type")
x.block = ProtoField.uint8("xmodem.block", "Block number", base.DEC)
x.complement = ProtoField.uint8("xmodem.complement", "Block number complement", base.DEC)
x.data = ProtoField.bytes("xmodem.data", "Data")
x.crc = ProtoField.uint16("xmodem.crc", "CRC", base.HEX)
x.crc_ok = ProtoField.bool("xmodem.crc_ok", "CRC good")
x.control = ProtoField.uint8("xmodem.control", "Control byte", base.HEX,
    { [0x04] = "EOT", [0x06] = "ACK", [0x15] = "NAK", [0x18] = "CAN", [0x43] = "C (CRC mode)" })
x.text = ProtoField.string("xmodem.text", "Text")

local XCONTROL = { [0x04] = "eot", [0x06] = "ack", [0x15] = "nak", [0x18] = "can" }

-- CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection.
-- Bit operations through Wireshark's bit module: Wireshark 4.0 runs Lua 5.2,
-- which has no operators for them.
local band, bxor, lshift, rshift = bit.band, bit.bxor, bit.lshift, bit.rshift
local CRC_TABLE = {}
for i = 0, 255 do
    local c = lshift(i, 8)
    for _ = 1, 8 do
        if band(c, 0x8000) ~= 0 then
            c = band(bxor(lshift(c, 1), 0x1021), 0xFFFF)
        else
            c = band(lshift(c, 1), 0xFFFF)
        end
    end
    CRC_TABLE[i] = c
end

local function crc16(tvb, offset, len)
    local c = 0
    local bytes = tvb:raw(offset, len)
    for i = 1, #bytes do
        c = bxor(band(lshift(c, 8), 0xFFFF), CRC_TABLE[band(bxor(rshift(c, 8), bytes:byte(i)), 0xFF)])
    end
    return c
end

local function direction(pinfo)
    if pinfo.p2p_dir == 1 then return "mcu>hub", "in" end
    if pinfo.p2p_dir == 0 then return "hub>mcu", "out" end
    return "?", "?"
end

-- Retransmissions, found on the first pass: a data frame whose bytes equal those
-- of an earlier one with the same number in the same direction, with no
-- acknowledgement of that number between them. An acknowledgement (or probe) with
-- number s from the other side takes the three numbers before s; a sync or hello
-- starts afresh.
local sent = {} -- [dir][seq] = { bytes, frame }
local retrans_of = {} -- frame number -> earlier frame number

local function forget(dir)
    sent[dir] = {}
end

local function note_frame(pinfo, dir, kind, seq, bytes, cmd)
    if pinfo.visited then return retrans_of[pinfo.number] end
    local other = dir == "in" and "out" or "in"
    sent[dir] = sent[dir] or {}
    sent[other] = sent[other] or {}
    if kind == "sync" or (kind == "data" and cmd == 0x00) then
        forget("in")
        forget("out")
    end
    if kind == "ack" or kind == "probe" then
        for k = 1, 3 do sent[other][(seq - k) % 16] = nil end
        return nil
    end
    if kind ~= "data" then return nil end
    local before = sent[dir][seq]
    if before ~= nil and before.bytes == bytes then
        retrans_of[pinfo.number] = before.frame
        return before.frame
    end
    sent[dir][seq] = { bytes = bytes, frame = pinfo.number }
    return nil
end

local function set_info(pinfo, proto, text)
    pinfo.cols.protocol = proto
    pinfo.cols.info = text
end

local function dissect_frame(tvb, pinfo, tree)
    local n = tvb:len()
    local arrow = direction(pinfo)
    local _, dir = direction(pinfo)
    local t = tree:add(uplink, tvb())
    if n < 2 then
        t:add_proto_expert_info(e.bad_len, "A start byte alone")
        t:add(f.crc_ok, false):set_generated()
        set_info(pinfo, "UPLINK", arrow .. " truncated frame")
        return
    end
    local control = tvb(1, 1):uint()
    local kindnum = rshift(control, 4)
    local kind = KIND_NAMES[kindnum] or "data"
    t:add(f.control, tvb(1, 1))
    t:add(f.kind, kind):set_generated()
    local want
    if kind == "data" then
        t:add(f.cid, tvb(1, 1))
        want = n >= 3 and tvb(2, 1):uint() + 6 or nil
    else
        want = 4
    end
    t:add(f.seq, tvb(1, 1))
    local seq = band(control, 0x0F)
    local info = string.format("%s %s seq %d", arrow, kind, seq)
    local cmd
    if kind == "data" and n >= 4 then
        t:add(f.len, tvb(2, 1))
        cmd = tvb(3, 1):uint()
        t:add(f.cmd, tvb(3, 1))
        info = info .. string.format(" cid %d cmd 0x%02X", kindnum, cmd)
        if CMD_NAMES[cmd] then info = info .. " (" .. CMD_NAMES[cmd] .. ")" end
        local plen = math.min(tvb(2, 1):uint(), n - 4)
        if plen > 0 then t:add(f.payload, tvb(4, plen)) end
    end
    if want == nil or n ~= want then
        t:add_proto_expert_info(e.bad_len, string.format("%d bytes, the header says %s", n, want or "?"))
        t:add(f.crc_ok, false):set_generated()
        set_info(pinfo, "UPLINK", info .. " [MALFORMED: length]")
        return
    end
    local got = tvb(n - 2, 2):le_uint()
    local good = crc16(tvb, 0, n - 2) == got
    local ci = t:add_le(f.crc, tvb(n - 2, 2))
    t:add(f.crc_ok, good):set_generated()
    if not good then
        ci:add_proto_expert_info(e.bad_crc, string.format("CRC 0x%04X, the bytes give 0x%04X", got, crc16(tvb, 0, n - 2)))
        info = info .. " [BAD CRC]"
    else
        local earlier = note_frame(pinfo, dir, kind, seq, tvb:raw(), cmd)
        if earlier ~= nil then
            t:add(f.retrans, earlier):set_generated()
            t:add_proto_expert_info(e.retrans, "Retransmission of frame " .. earlier)
            info = info .. " [retransmission]"
        end
    end
    set_info(pinfo, "UPLINK", info)
end

local function dissect_block(tvb, pinfo, tree)
    local n = tvb:len()
    local arrow = direction(pinfo)
    local t = tree:add(xmodem, tvb())
    t:add(x.type, "block"):set_generated()
    if n ~= 133 then
        t:add_proto_expert_info(e.xshort, string.format("%d bytes", n))
        t:add(x.crc_ok, false):set_generated()
        set_info(pinfo, "XMODEM", arrow .. " block [MALFORMED: length]")
        return
    end
    local num, comp = tvb(1, 1):uint(), tvb(2, 1):uint()
    t:add(x.block, tvb(1, 1))
    local ci = t:add(x.complement, tvb(2, 1))
    if num + comp ~= 0xFF then ci:add_proto_expert_info(e.xbad_num) end
    t:add(x.data, tvb(3, 128))
    local got = tvb(131, 2):uint()
    local good = crc16(tvb, 3, 128) == got
    local cri = t:add(x.crc, tvb(131, 2))
    t:add(x.crc_ok, good):set_generated()
    if not good then cri:add_proto_expert_info(e.xbad_crc) end
    set_info(pinfo, "XMODEM", string.format("%s block %d%s", arrow, num, good and "" or " [BAD CRC]"))
end

local function printable(tvb)
    local s = tvb:raw()
    return s:match("^[\32-\126\r\n\t]+$") ~= nil
end

local function dissect_uart(tvb, pinfo, tree)
    local n = tvb:len()
    if n == 0 then return 0 end
    local b0 = tvb(0, 1):uint()
    local arrow = direction(pinfo)
    if b0 == 0xAA then
        dissect_frame(tvb, pinfo, tree)
    elseif b0 == 0x01 and n > 1 then
        dissect_block(tvb, pinfo, tree)
    elseif n == 1 and XCONTROL[b0] then
        local t = tree:add(xmodem, tvb())
        t:add(x.type, XCONTROL[b0]):set_generated()
        t:add(x.control, tvb(0, 1))
        set_info(pinfo, "XMODEM", arrow .. " " .. XCONTROL[b0]:upper())
    elseif tvb:raw():match("^C+$") then
        local t = tree:add(xmodem, tvb())
        t:add(x.type, "crc_request"):set_generated()
        t:add(x.control, tvb(0, 1))
        set_info(pinfo, "XMODEM", arrow .. " C (CRC mode)" .. (n > 1 and (" x" .. n) or ""))
    elseif printable(tvb) then
        local t = tree:add(xmodem, tvb())
        t:add(x.type, "text"):set_generated()
        t:add(x.text, tvb())
        set_info(pinfo, "XMODEM", arrow .. " text \"" .. tvb:raw():gsub("[\r\n]", " ") .. "\"")
    else
        local t = tree:add(uplink, tvb())
        t:add(f.noise, tvb())
        t:add_proto_expert_info(e.noise, string.format("%d bytes", n))
        set_info(pinfo, "UPLINK", string.format("%s %d bytes of line noise [MALFORMED]", arrow, n))
    end
    return n
end

function uplink.dissector(tvb, pinfo, tree)
    return dissect_uart(tvb, pinfo, tree)
end

function uplink.init()
    sent = {}
    retrans_of = {}
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, uplink)
