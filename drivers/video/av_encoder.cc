/*
 * The console's audio/video encoder on the I2C bus at 0x70: the probe
 * reads register 0 to see that the chip answers, then applies the output
 * format the video driver asked for (register 0x01) and enables the output
 * (register 0x02), both in one write. The video driver registers this driver.
 */
#include <norva/errno.h>
#include <norva/i2c.h>
#include <norva/init.h>
#include <norva/of.h>
#include <norva/printk.h>

#include "av_encoder.h"

namespace
{

/* Reads one register: the index written, then one byte read, in one transfer. */
int av_encoder_read(i2c_target_device *client, u8 reg, u8 *value)
{
	i2c_message msgs[2] = {
	    {client->addr, 0, 1, &reg},
	    {client->addr, I2C_M_RD, 1, value},
	};
	int ret = i2c_transfer(client->adapter, msgs, 2);
	if (ret < 0)
		return ret;
	return ret == 2 ? 0 : -EIO;
}

constexpr u8 AVE_REG_FORMAT = 0x01, AVE_REG_OUTPUT = 0x02, AVE_OUTPUT_ON = 0x01;

i2c_target_device *av_encoder_client;
int av_encoder_pending = -1; /* the format asked for before the probe, or -1 */

/*
 * The format and the output enable in one message: the chip takes the
 * bytes after the index into the registers from the index onward.
 */
void av_encoder_apply(i2c_target_device *client, u8 mode)
{
	static_assert(AVE_REG_OUTPUT == AVE_REG_FORMAT + 1);
	u8 buf[3] = {AVE_REG_FORMAT, mode, AVE_OUTPUT_ON};
	i2c_message msg = {client->addr, 0, 3, buf};
	int ret = i2c_transfer(client->adapter, &msg, 1);
	if (ret >= 0 && ret != 1)
		ret = -EIO;
	if (ret < 0)
		dev_err(&client->dev, "setting the video mode failed (%d)\n", ret);
}

int av_encoder_probe(i2c_target_device *client)
{
	u8 value;
	int ret = av_encoder_read(client, 0, &value);
	if (ret) {
		dev_err(&client->dev, "no answer from the encoder (%d)\n", ret);
		return ret;
	}
	av_encoder_client = client;
	if (av_encoder_pending >= 0)
		av_encoder_apply(client, u8(av_encoder_pending));
	return 0;
}

const of_match_entry av_encoder_ids[] = {{"", "", "nintendo,wii-audio-video-encoder", nullptr}, {}};

constinit i2c_device_driver av_encoder_driver = {
    .probe = av_encoder_probe,
    .drv = {.name = "wii-ave", .of_match_table = av_encoder_ids},
};

} // namespace

extern "C" {

int av_encoder_register(void)
{
	return i2c_add_device_driver(nullptr, &av_encoder_driver);
}

void av_encoder_set_mode(av_encoder_mode mode)
{
	av_encoder_pending = mode;
	if (av_encoder_client)
		av_encoder_apply(av_encoder_client, mode);
}
}
