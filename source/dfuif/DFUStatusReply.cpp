#include "DFUStatusReply.h"

DFUStatusReply DFUStatusReply::decode(const std::uint8_t (&bytes)[size])
{
    DFUStatusReply reply;
    reply.status = bytes[0];
    reply.pollTimeout = bytes[1] | (bytes[2] << 8) | (bytes[3] << 16);
    reply.state = bytes[4];
    reply.iString = bytes[5];
    return reply;
}
